# drel_add_module(<name> SOURCES <component sources> BINDING <binding sources>
#                 [LIBS <libraries>] [STATIC <shared static libraries>])
#
# Makes <name>_components, a static library of the module's components (used
# by the C++ tests), and the Python extension <name> from the binding and the
# components. Modules meet only through the core: linking one module's
# libraries into another is refused.
set_property(GLOBAL PROPERTY DREL_MODULES "")

function(drel_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;BINDING;LIBS;STATIC" ${ARGN})
  get_property(known GLOBAL PROPERTY DREL_MODULES)
  foreach(lib IN LISTS M_LIBS M_STATIC)
    foreach(other IN LISTS known)
      if(lib STREQUAL other OR lib STREQUAL "${other}_components")
        message(FATAL_ERROR "module ${name} may not link module ${other}: modules meet only through the core")
      endif()
    endforeach()
  endforeach()

  add_library(${name}_components STATIC ${M_SOURCES})
  target_link_libraries(${name}_components PUBLIC drel_object drel_core ${M_STATIC} ${M_LIBS})
  target_include_directories(${name}_components PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

  if(DREL_PYTHON)
    Python3_add_library(${name} MODULE WITH_SOABI ${M_BINDING})
    target_link_libraries(${name} PRIVATE ${name}_components drel_py drel_core)
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
  set_property(GLOBAL APPEND PROPERTY DREL_MODULES ${name})
endfunction()

# A static library of code that several modules compile in (the scene
# element base, the pixel engine). It may not link any module.
function(drel_add_shared_code name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC drel_object ${M_LIBS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
