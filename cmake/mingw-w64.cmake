# Cross-compiling for 64-bit Windows with mingw-w64 on a Debian host.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZQ_BUILD_GUI=OFF
#
# The "-posix" flavour of the compilers is used on purpose: the default
# ("-win32") flavour has no std::thread / std::mutex, which GoogleTest and the
# tests need. The runtime (libgcc, libstdc++, winpthread) is linked statically,
# so the programs run under Wine or on Windows without any extra DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZQ_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${ZQ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZQ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${ZQ_MINGW_PREFIX}-windres)
set(CMAKE_AR           ${ZQ_MINGW_PREFIX}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB       ${ZQ_MINGW_PREFIX}-ranlib CACHE FILEPATH "Ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${ZQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs are run through Wine by CTest (add_test prepends the emulator).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  if(EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
  else()
    find_program(ZQ_WINE64 NAMES wine64 wine)
    if(ZQ_WINE64)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQ_WINE64})
    endif()
  endif()
endif()
