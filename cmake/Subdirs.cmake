# Adds each listed subdirectory that has a CMakeLists.txt, so parts of the tree
# can land one at a time.
macro(nkm_add_existing_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()
