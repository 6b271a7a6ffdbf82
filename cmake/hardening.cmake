# The hardening that distributions give privileged programs, in every
# optimised build of the project (Release, RelWithDebInfo, MinSizeRel, and
# None, which debhelper and rpm use with their own -O2), so that the setgid
# helper never depends on a packager remembering it:
#   PIE; -Wl,-z,relro,-z,now (full RELRO: the GOT read-only after start-up);
#   -fstack-protector-strong; -fstack-clash-protection; -fcf-protection on
#   x86-64, -mbranch-protection=standard on aarch64; -D_FORTIFY_SOURCE=3, or 2 where the compiler and C library have
#   no level 3, and only with optimisation (without it the headers warn).
# Each flag is used only where the compiler or linker takes it. Not under
# the sanitizer or fuzz builds, where these get in the way.
# scripts/check-hardening.sh checks the result in the ELF files.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(hardening_default OFF)
set(optimised_build_types Release RelWithDebInfo MinSizeRel)
if((CMAKE_BUILD_TYPE IN_LIST optimised_build_types OR CMAKE_BUILD_TYPE STREQUAL "None")
   AND NOT OSTREL_SANITIZE AND NOT OSTREL_FUZZ)
  set(hardening_default ON)
endif()
option(OSTREL_HARDEN "Build with the hardening flags of privileged programs"
       ${hardening_default})
if(NOT OSTREL_HARDEN)
  return()
endif()

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# ostrel_harden_flag(FLAG): FLAG for C and C++, where each compiler takes it.
function(ostrel_harden_flag flag)
  string(MAKE_C_IDENTIFIER "${flag}" id)
  check_c_compiler_flag("${flag}" c_${id})
  check_cxx_compiler_flag("${flag}" cxx_${id})
  if(c_${id})
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
  endif()
  if(cxx_${id})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endif()
endfunction()
ostrel_harden_flag(-fstack-protector-strong)
ostrel_harden_flag(-fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  ostrel_harden_flag(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  # Arm's counterpart: return addresses signed (PAC) and indirect branches
  # landing only on BTI instructions.
  ostrel_harden_flag(-mbranch-protection=standard)
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" linker_relro_now)
if(linker_relro_now)
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# _FORTIFY_SOURCE needs optimisation: the build type's, or, for None, the
# flags that the packager passes.
set(optimised OFF)
if(CMAKE_BUILD_TYPE IN_LIST optimised_build_types OR
   "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "(^| )-O([1-9sz]|fast)( |$)")
  set(optimised ON)
endif()
if(optimised)
  # The highest level that the compiler and the C library really apply: a
  # level they do not know is silently taken as a lower one.
  foreach(level 3 2)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level} -Werror")
    check_cxx_source_compiles("
      #include <cstring>
      #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < ${level}
      #error level ${level} not applied
      #endif
      int main() { return 0; }" fortify_source_${level})
    unset(CMAKE_REQUIRED_FLAGS)
    if(fortify_source_${level})
      # Undefined first, so that a level that the distribution's flags set
      # does not collide with ours.
      add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level})
      set(OSTREL_FORTIFY_LEVEL ${level})
      break()
    endif()
  endforeach()
endif()
