# SPDX-License-Identifier: Apache-2.0
# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which std::thread and std::mutex need).
#
# Dependencies come from one prefix, the tree scripts/windows-deps.sh builds, passed in as
# -DQUILDO_WINDOWS_PREFIX=<dir> (or the environment variable of the same name). Libraries,
# headers, CMake packages and pkg-config files are looked up there and in the compiler's own
# sysroot only, never among the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILDO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILDO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILDO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILDO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILDO_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${QUILDO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Archive indexer")

if(NOT QUILDO_WINDOWS_PREFIX AND DEFINED ENV{QUILDO_WINDOWS_PREFIX})
  set(QUILDO_WINDOWS_PREFIX "$ENV{QUILDO_WINDOWS_PREFIX}")
endif()
# try_compile() projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILDO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILDO_MINGW_TRIPLE})
if(QUILDO_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QUILDO_WINDOWS_PREFIX}")
endif()
# Programs run on the build machine; everything linked into the result comes from the roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files alone: PKG_CONFIG_LIBDIR replaces the host's search path.
if(QUILDO_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUILDO_WINDOWS_PREFIX}/lib/pkgconfig:${QUILDO_WINDOWS_PREFIX}/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${QUILDO_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The prefix's .pc files name their libraries relative to themselves; CMake must not prepend a root.
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
