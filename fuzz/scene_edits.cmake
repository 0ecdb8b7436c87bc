drel_add_fuzzer(scene_edits SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_edits.cpp LIBS drelscene_components)
