# Cross-compiling for 64-bit Windows from Debian with MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread needs). scripts/build-windows builds Qt and the other
# libraries with it, then the programs; KORVO_WINDOWS_PREFIXES names the folders those libraries
# were installed into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# Carried into try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVO_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KORVO_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks in the Windows folders only, never in the build machine's.
set(pc_dirs /usr/x86_64-w64-mingw32/lib/pkgconfig)
foreach(prefix ${KORVO_WINDOWS_PREFIXES})
  list(APPEND pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
list(JOIN pc_dirs ":" pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
unset(pc_dirs)
unset(pc_path)
