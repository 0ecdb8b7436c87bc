# Text rendering of the font module against SDL2 blitting the same glyphs
# from the same atlas; bench/font_bench.py adds pygame to the same run.
if(TARGET drelfont_components)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SDL2FONT REQUIRED IMPORTED_TARGET sdl2)
  add_executable(font_bench ${CMAKE_CURRENT_LIST_DIR}/font_bench.cpp)
  target_link_libraries(font_bench PRIVATE drelfont_components drelgraphics_components benchmark::benchmark
                        PkgConfig::SDL2FONT)
  target_include_directories(font_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
