# Video bytes through the video layer: container probe under our whitelist,
# the checks of size, rate and frame count, decoding and copies.
if(TARGET drel_video)
  drel_add_fuzzer(sprite_video
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sprite_video.cpp
    LIBS drel_video
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sprite_video_seeds)
endif()
