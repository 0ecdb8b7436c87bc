# Video decode and Render of a 640x480 clip against the ffmpeg command.
# (The hit-test benchmark against pygame is bench/sprite_hit_bench.py.)
if(TARGET drelsprite_components)
  add_executable(sprite_video_bench ${CMAKE_CURRENT_LIST_DIR}/sprite_video_bench.cpp)
  target_link_libraries(sprite_video_bench PRIVATE drelsprite_components drelgraphics_components
    drelres_components drelsound_components)
  target_include_directories(sprite_video_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/tests/sprite)
endif()
# Video jumps (to 110 s of a 120 s clip and back) against the ffmpeg command.
if(TARGET drelsprite_components)
  add_executable(sprite_video_jump_bench ${CMAKE_CURRENT_LIST_DIR}/sprite_video_jump_bench.cpp)
  target_link_libraries(sprite_video_jump_bench PRIVATE drelsprite_components drelgraphics_components
    drelres_components drelsound_components)
  target_include_directories(sprite_video_jump_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/tests/sprite)
endif()
