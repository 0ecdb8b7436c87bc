# The display layer's cursor and icon file reader, and sequences of frame
# operations, mode changes and window messages on a screen render target.
if(TARGET drel_display)
  drel_add_fuzzer(display_cursor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_cursor.cpp
    LIBS drel_display
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/display_seeds/cursor)
endif()
if(TARGET drelgraphics_fakeres_lib)
  drel_add_fuzzer(display_target
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_target.cpp
    LIBS drelgraphics_fakeres_lib
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/display_seeds/target)
  target_include_directories(fuzz_display_target PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics
                                                          ${PROJECT_SOURCE_DIR}/graphics)
endif()
