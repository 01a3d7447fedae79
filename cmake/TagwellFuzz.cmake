# Fuzz build helpers. A fuzz target only sees the code that carries coverage
# instrumentation, so every library of ours it links is instrumented too,
# target by target: tools and other programs of the same build are left as
# they are.

# -O1 (after the build type's -O0) roughly doubles the executions per second
# and keeps the sanitizers' reports readable.
set(TAGWELL_FUZZ_SANITIZERS -fsanitize=fuzzer-no-link,address,undefined -O1)
# Only to measure what the instrumentation of the libraries brings: with ON,
# only the harness files are instrumented (the libraries are then invisible
# to the fuzzer, as they once were).
option(TAGWELL_FUZZ_HARNESS_ONLY "Fuzz build: instrument the harness files only" OFF)

# tagwell_fuzz_instrument(<target>): adds coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer instrumentation to <target> and to every
# library built from this source tree that it links, directly or through
# other libraries. Imported and interface libraries are skipped; a library
# reached by several fuzz targets is instrumented once.
function(tagwell_fuzz_instrument target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    # Generator expressions around a dependency (PRIVATE links of a static
    # library appear as $<LINK_ONLY:...>) hide the target name.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TAGWELL_FUZZ_HARNESS_ONLY AND NOT item STREQUAL target)
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(done ${item} TAGWELL_FUZZ_INSTRUMENTED)
    if(NOT done)
      target_compile_options(${item} PRIVATE ${TAGWELL_FUZZ_SANITIZERS})
      if(NOT item STREQUAL target)
        # Whatever else links an instrumented library needs the runtimes.
        target_link_options(${item} INTERFACE -fsanitize=address,undefined)
      endif()
      set_target_properties(${item} PROPERTIES TAGWELL_FUZZ_INSTRUMENTED TRUE)
    endif()
    get_target_property(links ${item} LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
endfunction()
