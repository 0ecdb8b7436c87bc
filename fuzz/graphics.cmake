# The graphics module's file parsers: PNG, MNG, TGA, run-length animation files
# and animation XML (over the XML module's parser).
if(TARGET drelgraphics_components AND TARGET drelgraphics_fakeres_lib)
  foreach(kind png tga rle anim mng)
    drel_add_fuzzer(graphics_${kind}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_${kind}.cpp
      LIBS drelgraphics_fakeres_lib
      SEEDS ${CMAKE_CURRENT_LIST_DIR}/graphics_seeds/${kind})
    target_include_directories(fuzz_graphics_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/tests/graphics
                                                             ${PROJECT_SOURCE_DIR}/graphics)
  endforeach()
  target_link_libraries(fuzz_graphics_anim PRIVATE drelxml_components)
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
