# Cross-building for 64-bit ARM on a Debian host: Debian's cross compiler
# (crossbuild-essential-arm64) with the arm64 libraries installed beside the
# host's by multiarch (`scripts/install-deps arm64`), so no separate sysroot:
# headers and libraries are found under the aarch64-linux-gnu directories.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=packaging/toolchain-arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Programs of the build host; libraries, headers and package configurations
# of the target only, never the host's by accident.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under user-mode emulation when CMake or a test needs to.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
