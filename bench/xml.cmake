# The XML parser against raw Expat on one 20 MiB attribute-heavy document.
# The Python side-by-side run is xml_bench.py.
if(TARGET drelxml_components)
  add_executable(bench_xml ${CMAKE_CURRENT_LIST_DIR}/xml_parse_bench.cpp)
  target_link_libraries(bench_xml PRIVATE drelxml_components benchmark::benchmark)
  if(TARGET drelxml_fakeres_lib)
    target_link_libraries(bench_xml PRIVATE drelxml_fakeres_lib)
    target_include_directories(bench_xml PRIVATE ${PROJECT_SOURCE_DIR}/tests/xml)
    target_compile_definitions(bench_xml PRIVATE DREL_BENCH_PARSEFILE=1)
  endif()
endif()
