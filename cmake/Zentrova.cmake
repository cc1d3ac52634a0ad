# zentrova_library(NAME [DEPS ...] [EXCLUDE regex ...] [SOURCES extra ...])
# One static library per folder from the folder's own *.cpp files.
function(zentrova_library NAME)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex IN LISTS L_EXCLUDE)
    list(FILTER _src EXCLUDE REGEX "${_ex}")
  endforeach()
  list(APPEND _src ${L_SOURCES})
  if(NOT _src)
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_empty.cpp)
    if(NOT EXISTS ${_empty})
      file(WRITE ${_empty} "// This folder has no sources yet.\n")
    endif()
    set(_src ${_empty})
  endif()
  add_library(${NAME} STATIC ${_src})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PUBLIC ${L_DEPS})
endfunction()

# zentrova_unity(TARGET GROUP FILE ...): the FILEs of TARGET (paths as the target lists them, or
# relative to the calling folder) are compiled together as one unit, so that the heavy headers
# they share (Beast, JSON, MessagePack) are parsed and their templates instantiated once.
# A file of TARGET in no group is compiled on its own. Files of one group must not define the
# same file-local name: such a pair goes into two groups.
function(zentrova_unity TARGET GROUP)
  set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${ARGN} PROPERTIES UNITY_GROUP ${GROUP})
endfunction()
