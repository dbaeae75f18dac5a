# Cross build of the Windows program with Debian's mingw-w64 (x86_64, the
# posix-threads flavour of GCC, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PBX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PBX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PBX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PBX_MINGW_PREFIX}-windres)
set(CMAKE_MC_COMPILER ${PBX_MINGW_PREFIX}-windmc)

# Libraries and headers come from the mingw sysroot only; the host's
# /usr/include must never leak into a Windows build. Asio, which is header-only,
# is reached through a folder of links made at configure time
# (cmake/Dependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${PBX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
