drel_add_fuzzer(pixel_rle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixel_rle.cpp LIBS drel_pixel drel_core)
