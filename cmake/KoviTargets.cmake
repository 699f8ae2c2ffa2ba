# Settings shared by every target built from this project's own sources (not by
# GoogleTest): warnings, -Werror on request, sanitizers on request, and on Windows
# static linking, so that each .exe needs no DLL beyond Windows' own.

set(KOVI_WARNING_FLAGS
  -Wall
  -Wextra
  -Wpedantic
  -Wshadow
  -Wconversion
  -Wsign-conversion
  -Wnon-virtual-dtor
  -Woverloaded-virtual
  -Wimplicit-fallthrough
  -Wformat=2)

set(KOVI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

function(kovi_configure_target target)
  target_compile_options(${target} PRIVATE ${KOVI_WARNING_FLAGS})
  if(KOVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KOVI_SANITIZE)
    target_compile_options(${target} PRIVATE ${KOVI_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KOVI_SANITIZER_FLAGS})
  endif()
  get_target_property(type ${target} TYPE)
  if(WIN32 AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# Start-up of the host helper, which every run pays. Linked fully statically (static-pie,
# so that the image is still placed at a random address): no dynamic loader, no shared
# libraries to find, map and relocate, which was most of its start-up. Static linking is
# safe for this program because it uses nothing of the C library that loads shared
# libraries at run time (no name service, no iconv, no dlopen); --fatal-warnings keeps it
# so, as the C library marks each such function with a link-time warning. Unused sections
# are left out (--gc-sections: fewer pages to fault in), and the code shares one segment
# with the read-only data (-z noseparate-code: two segments fewer to map at every start,
# about 3 % of `info`; the layout of every binary before binutils 2.31, which leaves the
# read-only data executable; the image still has its random address and its relocations
# made read-only after start).
#
# KOVI_STATIC_HELPER=OFF keeps the shared C library (valgrind's memcheck needs it to see
# the heap, see the memcheck preset) and carries only the C++ runtime inside, with every
# symbol bound at load (-z now: lazily bound, each first call of a C library function
# writes the symbol table, and in the forked child before exec that write is a
# copy-on-write fault of its own). A sanitizer build keeps the shared runtimes that its
# sanitizers expect.
function(kovi_link_helper_for_fast_start target)
  if(WIN32)
    return()
  endif()
  if(KOVI_STATIC_HELPER)
    set_target_properties(${target} kovi_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections -Wl,-z,noseparate-code
                        -Wl,--fatal-warnings)
  else()
    target_link_options(${target} PRIVATE -Wl,-z,now)
    if(NOT KOVI_SANITIZE)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    endif()
  endif()
endfunction()
