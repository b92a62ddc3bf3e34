# Cross build for the 32-bit Windows console with Debian's MinGW-w64
# (g++-mingw-w64-i686-posix), tested under Wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TAVLO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVLO_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs (Python, Wine) from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The default i686 target has no SSE2, which the block sieve's kernel
# needs; AVX2 is chosen at run time where the processor has it.
set(CMAKE_CXX_FLAGS_INIT "-msse2")

# The C and C++ runtimes and the threads library linked in, so tavlo.exe
# needs no DLL beyond those of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every test runs under Wine in a 32-bit prefix of the build folder's own,
# made by the test setup; no display, no debug chatter on standard error.
set(TAVLO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(TAVLO_WINE_ENV
  "WINEPREFIX=${TAVLO_WINEPREFIX}"
  WINEARCH=win32
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml="
  DISPLAY=)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${TAVLO_WINE_ENV} wine)
