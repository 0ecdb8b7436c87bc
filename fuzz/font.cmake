# The font module: glyph scan, wrap and drawing of a font image and a text
# from the input.
if(TARGET drelfont_components AND TARGET drelgraphics_fakeres_lib)
  drel_add_fuzzer(font_render
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_render.cpp
    LIBS drelfont_components drelgraphics_fakeres_lib drel_test_support
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/font_seeds)
  target_include_directories(fuzz_font_render PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics)
endif()
