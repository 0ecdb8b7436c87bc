# Sequences of calls on sound series (nested ones included) over samples and
# streams of the sound module, mixed through its manual back end.
if(TARGET drelsound_components AND TARGET drelres_components)
  drel_add_fuzzer(sound_series
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_series.cpp
    LIBS drelsound_components drelres_components
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sound_series_seeds)
  target_include_directories(fuzz_sound_series PRIVATE ${PROJECT_SOURCE_DIR}/sound ${PROJECT_SOURCE_DIR}/res
                                                       ${PROJECT_SOURCE_DIR}/tests/sound)
endif()
