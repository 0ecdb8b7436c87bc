drel_add_fuzzer(pixel_blit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixel_blit.cpp LIBS drel_pixel drel_core)
