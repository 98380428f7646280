# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the posix
# thread flavour: std::thread and std::mutex need it (the win32 flavour has none).
#
#   cmake -S . -B build-windows/quox -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     -DQUOX_WINDOWS_DEPS=build-windows/deps
#
# Libraries are looked up only in the dependency prefix that scripts/cross-windows
# fills (the Windows builds of protobuf-lite, libcurl, libmicrohttpd and zlib, and
# the header-only libraries); programs (protoc, pkg-config) come from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUOX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUOX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUOX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUOX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# The prefix: from the command line, else the environment, else the default
# place scripts/cross-windows uses. Passed on to CMake's own test projects too,
# which read this file again.
if(NOT QUOX_WINDOWS_DEPS)
  if(DEFINED ENV{QUOX_WINDOWS_DEPS})
    set(QUOX_WINDOWS_DEPS $ENV{QUOX_WINDOWS_DEPS})
  else()
    get_filename_component(QUOX_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps ABSOLUTE)
  endif()
endif()
get_filename_component(QUOX_WINDOWS_DEPS ${QUOX_WINDOWS_DEPS} ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${QUOX_WINDOWS_DEPS} /usr/${QUOX_MINGW_TRIPLE})
set(CMAKE_PREFIX_PATH ${QUOX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libmicrohttpd) must see the Windows .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${QUOX_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# protoc runs on the build machine: Debian's, the same version as the Windows
# runtime built from Debian's source. Only the lite runtime is built for Windows
# (the schema asks for no more); FindProtobuf insists on a full library, so it is
# pointed at the lite one, which nothing but the generated code links.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "")
set(Protobuf_INCLUDE_DIR ${QUOX_WINDOWS_DEPS}/include CACHE PATH "")
set(Protobuf_LITE_LIBRARY ${QUOX_WINDOWS_DEPS}/lib/libprotobuf-lite.a CACHE FILEPATH "")
set(Protobuf_LIBRARY ${QUOX_WINDOWS_DEPS}/lib/libprotobuf-lite.a CACHE FILEPATH "")
