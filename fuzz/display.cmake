# The display layer's cursor and icon file reader.
if(TARGET drel_display)
  drel_add_fuzzer(display_cursor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_cursor.cpp
    LIBS drel_display
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/display_seeds/cursor)
endif()
