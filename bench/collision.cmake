# One collision pass of moving players and pucks against a rink of static
# pieces in a collider tree, against the same pass with every static piece in
# the moving sequence (no tree), to show what the quadtree saves.
add_executable(collision_bench ${CMAKE_CURRENT_LIST_DIR}/collision_bench.cpp)
target_link_libraries(collision_bench PRIVATE drelcollisionlib_components benchmark::benchmark)
