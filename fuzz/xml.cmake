# XML bytes fed to the parser in random chunks, through Parse and through
# ParseFile over an archive-entry-like stream, with a writer round trip of
# every attribute the parser reports.
if(TARGET drelxml_components AND TARGET drelxml_fakeres_lib)
  drel_add_fuzzer(xml_parse
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_parse.cpp
    LIBS drelxml_components drelxml_fakeres_lib
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/xml_seeds)
  target_include_directories(fuzz_xml_parse PRIVATE ${PROJECT_SOURCE_DIR}/tests/xml)
endif()
