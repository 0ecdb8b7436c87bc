# Sequences of calls on the print render target over the printing layer's
# file back end: growing pages, viewports, palettes, pages printed as PDF
# or PNG on any sheet.
if(TARGET drelgraphics_fakeres_lib)
  drel_add_fuzzer(print_target
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/print_target.cpp
    LIBS drelgraphics_fakeres_lib
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/print_target_seeds)
  target_include_directories(fuzz_print_target PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics
                                                       ${PROJECT_SOURCE_DIR}/graphics)
endif()
