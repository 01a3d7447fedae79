# Compiler flags shared by every target.
add_compile_options(-Wall -Wextra)
if(TAGWELL_WERROR)
  add_compile_options(-Werror)
endif()

if(TAGWELL_ASAN AND TAGWELL_TSAN)
  message(FATAL_ERROR "TAGWELL_ASAN and TAGWELL_TSAN cannot be combined")
endif()
if(TAGWELL_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAGWELL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tagwell_link_no_undefined(<shared library>): every symbol of the library
# must resolve at link time. Not with clang's sanitizers: their runtimes live
# only in the executable, so a sanitized shared library always has
# undefined references to them. (GCC links its runtimes as shared libraries.)
function(tagwell_link_no_undefined target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (TAGWELL_ASAN OR TAGWELL_TSAN OR TAGWELL_BUILD_FUZZ))
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
