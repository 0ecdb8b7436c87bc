# Video bytes through the video layer: container probe under our whitelist,
# the checks of size, rate and frame count, decoding from memory and from
# files, copies, pauses, jumps and volumes, with the sound in a mixer's push
# voice.
if(TARGET drel_video)
  drel_add_fuzzer(sprite_video
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sprite_video.cpp
    LIBS drel_video drel_audio
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sprite_video_seeds)
endif()
