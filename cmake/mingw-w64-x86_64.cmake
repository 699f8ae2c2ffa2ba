# Cross toolchain for the Windows x64 build: Debian's mingw-w64 with POSIX threads
# (g++-mingw-w64-x86-64-posix). Programs of this build run on the build machine under
# Wine, through tools/wine-exec.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOVI_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KOVI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOVI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KOVI_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KOVI_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${KOVI_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${KOVI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and try_run) start the Windows programs through this wrapper.
get_filename_component(_kovi_wine_exec "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-exec" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kovi_wine_exec}")
unset(_kovi_wine_exec)
