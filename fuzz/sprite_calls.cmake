# Sequences of calls on a sprite and a talking sprite over animations that
# change under them, with the real graphics, sound (manual back end), events
# and resource modules.
if(TARGET drelsprite_components AND TARGET drelgraphics_components AND TARGET drelevents_components)
  find_package(GTest)
  drel_add_fuzzer(sprite_calls
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sprite_calls.cpp
    LIBS drelsprite_components drelgraphics_components drelres_components drelsound_components
         drelevents_components drelxml_components drel_test_support GTest::gtest
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/sprite_calls_seeds)
  target_include_directories(fuzz_sprite_calls PRIVATE ${PROJECT_SOURCE_DIR}/tests/sprite ${PROJECT_SOURCE_DIR}/sprite)
endif()
