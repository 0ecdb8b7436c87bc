# ZIP archives and the stream operations over their entries.
if(TARGET drelres_components)
  drel_add_fuzzer(streams_zip SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_zip.cpp LIBS drelres_components)
  target_include_directories(fuzz_streams_zip PRIVATE ${PROJECT_SOURCE_DIR}/res)
endif()
