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

# Start-up of the host helper, which every run pays: it carries the C++ runtime inside it
# (loading and relocating libstdc++ and libgcc_s was most of its start-up), without the
# parts it never uses (--gc-sections: fewer pages to fault in), and binds every symbol at
# load (-z now): lazily bound, each first call of a C library function writes the symbol
# table, and in the forked child before exec that write is a copy-on-write fault of its
# own. The C library stays shared (valgrind's memcheck needs it so), and a sanitizer build
# keeps the shared runtimes that its sanitizers expect.
function(kovi_link_helper_for_fast_start target)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-z,now)
    if(NOT KOVI_SANITIZE)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    endif()
  endif()
endfunction()
