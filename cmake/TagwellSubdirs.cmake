# tagwell_add_subdirs(dir...): adds each folder that has a CMakeLists.txt, and
# for folders without one, each of their direct subfolders that has one. So
# platform/com, tests/log, ... join the build by existing. A folder named
# here that does not exist stops the configuration: a typo or a folder that
# moved would otherwise leave its targets out without a word.
function(tagwell_add_subdirs)
  foreach(dir IN LISTS ARGN)
    set(full ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    if(NOT IS_DIRECTORY ${full})
      message(FATAL_ERROR "tagwell_add_subdirs: no folder ${full}")
    endif()
    if(EXISTS ${full}/CMakeLists.txt)
      add_subdirectory(${dir})
    else()
      file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${full}/*)
      list(SORT children)
      foreach(child IN LISTS children)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
          add_subdirectory(${child})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
