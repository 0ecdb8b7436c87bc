# WAV bytes as a sample sound holds them: the cue-token chunk walk, the
# format-tag probe, the decoder over memory and the streamed decoder.
if(TARGET drelsound_components)
  drel_add_fuzzer(sound_wav
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_wav.cpp
    LIBS drelsound_components
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sound_wav_seeds)
  target_include_directories(fuzz_sound_wav PRIVATE ${PROJECT_SOURCE_DIR}/sound)
endif()
