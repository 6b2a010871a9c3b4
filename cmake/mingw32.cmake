# 32-bit Windows with the i686 mingw-w64 compilers of the posix thread model (the win32 model has
# no std::thread). The runtime (libgcc, libstdc++, winpthread) is linked statically, so that the
# DLLs and programs need only the system's DLLs. Programs run under wine where there is no
# Windows: see tools/test-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SIRO_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SIRO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SIRO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SIRO_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${SIRO_MINGW_PREFIX}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${SIRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
