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

# Boost 1.74's Asio and Beast are noisy under C++20 and GCC 12.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
