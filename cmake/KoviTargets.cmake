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
