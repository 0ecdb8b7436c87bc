# A disc image's sheet (CUE, or cdrdao TOC when it starts so) as the CD
# back end opens it: libcdio's CUE parser or our TOC reader, our track table,
# a little audio of every track read back.
if(TARGET drel_audio)
  drel_add_fuzzer(sound_cd_cue
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_cd_cue.cpp
    LIBS drel_audio
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sound_cd_cue_seeds)
  # Its LeakSanitizer suppressions hook is found by a shared sanitizer
  # runtime only when exported.
  set_target_properties(fuzz_sound_cd_cue PROPERTIES ENABLE_EXPORTS ON)
endif()
