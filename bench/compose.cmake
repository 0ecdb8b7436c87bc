# Frame composition speed at 640x480 with 10, 100 and 1000 sprites, beside
# SDL2 blitting the same scene.
if(TARGET drelgraphics_fakeres_lib)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SDL2PC REQUIRED IMPORTED_TARGET sdl2)
  add_executable(compose_bench ${CMAKE_CURRENT_LIST_DIR}/compose_bench.cpp)
  target_link_libraries(compose_bench PRIVATE drelgraphics_fakeres_lib benchmark::benchmark PkgConfig::SDL2PC)
  target_include_directories(compose_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics ${PROJECT_SOURCE_DIR}/graphics)
endif()
