# MP3 bytes as sample and stream sounds decode them.
if(TARGET drel_audio)
  drel_add_fuzzer(sound_mp3
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_mp3.cpp
    LIBS drel_audio
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sound_mp3_seeds)
endif()
