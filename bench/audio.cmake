# The audio layer's mixer (16 voices resampled) side by side with SDL's
# SDL_AudioStream and SDL_MixAudioFormat over the same buffers, and the
# resamplers' aliasing measured first.
if(TARGET drel_audio)
  add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
  target_link_libraries(audio_bench PRIVATE drel_audio benchmark::benchmark)
endif()
