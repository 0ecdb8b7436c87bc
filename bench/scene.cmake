add_executable(bench_scene ${CMAKE_CURRENT_LIST_DIR}/scene_walk.cpp)
target_link_libraries(bench_scene PRIVATE drelscene_components benchmark::benchmark)
