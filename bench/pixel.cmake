# Pixel engine speed against pixman and SDL2 on the same buffers, with memcpy
# and memset as the memory limit; prints a table of our figures and ratios.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
pkg_check_modules(SDL2PC REQUIRED IMPORTED_TARGET sdl2)
add_executable(pixel_bench ${CMAKE_CURRENT_LIST_DIR}/pixel_bench.cpp)
target_link_libraries(pixel_bench PRIVATE drel_pixel drel_core benchmark::benchmark PkgConfig::PIXMAN
                      PkgConfig::SDL2PC)
target_include_directories(pixel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/pixel)
# Run-length images as the graphics module makes and loads them.
target_link_libraries(pixel_bench PRIVATE drelgraphics_components)
