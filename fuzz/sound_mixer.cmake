# Sequences of calls on the audio layer's mixer over its manual back end:
# sample, stream and push voices, volumes, pans, rate glides, jumps, mixes.
if(TARGET drel_audio)
  drel_add_fuzzer(sound_mixer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_mixer.cpp
    LIBS drel_audio
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sound_mixer_seeds)
endif()
