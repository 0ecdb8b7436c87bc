# The graphics module's file parsers: PNG, MNG, TGA and run-length animation
# files through their handlers, and animation XML (over the XML module's
# parser) with resources naming other animation files.
if(TARGET drelgraphics_components AND TARGET drelgraphics_fakeres_lib)
  foreach(kind png tga rle mng)
    drel_add_fuzzer(graphics_${kind} SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_load.cpp LIBS drelgraphics_fakeres_lib)
    target_compile_definitions(fuzz_graphics_${kind} PRIVATE DREL_FUZZ_FORMAT="${kind}")
  endforeach()
  drel_add_fuzzer(graphics_anim SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_anim.cpp
    LIBS drelgraphics_fakeres_lib drelxml_components)
  foreach(kind png tga rle mng anim)
    target_include_directories(fuzz_graphics_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics
                                                             ${PROJECT_SOURCE_DIR}/graphics)
  endforeach()
endif()
# The screen render target's frame: queueing, composition, the cache.
if(TARGET drelgraphics_components AND TARGET drelgraphics_fakeres_lib)
  drel_add_fuzzer(graphics_frame
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_frame.cpp
    LIBS drelgraphics_fakeres_lib
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/graphics_seeds/frame)
  target_include_directories(fuzz_graphics_frame PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics
                                                         ${PROJECT_SOURCE_DIR}/graphics)
endif()
