# Cross build for Windows x64 with Debian's mingw-w64 (posix threads, so std::thread works).
# The test programs run through Wine (see wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Where Windows libraries are looked for: the toolchain's own, and the dependencies that
# scripts/windows-deps.sh built. The host's /usr/include and /usr/lib are never searched.
set(HALVENOR_WINDOWS_DEPS "$ENV{HOME}/.cache/halvenor/windows-deps/install"
    CACHE PATH "Prefix of the Windows dependencies built by scripts/windows-deps.sh")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${HALVENOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
