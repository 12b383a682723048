# Cross build for arm64 Linux with Debian's g++-aarch64-linux-gnu; the arm64
# libraries (GoogleTest, liblog, ...) come from Debian multiarch packages
# (":arm64") in /usr/lib/aarch64-linux-gnu, and CTest runs the test programs
# under qemu-user. An Android build uses the NDK's toolchain file
# (build/cmake/android.toolchain.cmake) with the same CMake lists instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers from the cross sysroot and the multiarch folders
# only; programs (flatc, java) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The programs run with the arm64 loader and libraries of multiarch
# (libc6:arm64 and the rest), which qemu finds at their usual paths. qemu's
# -L prefix over the cross sysroot is not used: with it, fork() hangs in the
# child under qemu 7.2, which stops every death test.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
