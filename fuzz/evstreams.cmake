# Event streams: evb bytes (load, save, load again gives the same stream),
# raw conditional-code blocks (every run ends within a bound set by the block
# length), and evt documents through the XML reader.
if(TARGET drelevents_components AND TARGET drelxml_components AND TARGET drelevents_fakeres_lib)
  foreach(t evb evcode evt)
    drel_add_fuzzer(${t}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/ev_${t}.cpp
      LIBS drelevents_components drelxml_components drelevents_fakeres_lib
      SEEDS ${CMAKE_CURRENT_LIST_DIR}/${t}_seeds)
    target_include_directories(fuzz_${t} PRIVATE ${PROJECT_SOURCE_DIR}/events ${PROJECT_SOURCE_DIR}/tests/events)
  endforeach()
endif()
