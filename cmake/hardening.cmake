# The hardening Debian's dpkg-buildflags gives a package with
# hardening=+all, for every build on Linux, so the tool that is tested is
# the one that is packaged. Included before any target is made, since PIE
# applies to the targets made after it.
#
# Left out:
# - the Windows build, where none of these mean the same;
# - _FORTIFY_SOURCE where nothing is optimised (Debug, the sanitizer
#   preset): glibc's checked functions need the optimiser and warn without
#   it;
# - _FORTIFY_SOURCE under the sanitizers and the fuzzer: glibc's checked
#   variants (__read_chk and the like) are not the functions AddressSanitizer
#   intercepts, so an overflow would end in glibc's bare abort instead of
#   the sanitizer's report with its stack and the faulty buffer.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# -fcf-protection exists on x86 only, and the two stack flags on most
# targets: each is used where the compiler takes it.
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "TAVLO_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" TAVLO_HAS_RELRO_NOW)
if(TAVLO_HAS_RELRO_NOW)
  add_link_options("LINKER:-z,relro,-z,now")
endif()

if(NOT TAVLO_SANITIZE AND NOT TAVLO_FUZZ)
  # Undefined first: some compilers define a level of their own, and a
  # second definition would be a warning.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
