# Every source folder contributes its .cpp files; new files need no CMake edit.
function(dalk_glob out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  if(NOT files)
    # An empty library is not allowed; keep a placeholder until the folder has code.
    set(files ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
