# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
#
#     cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# The arm64 libraries the build links (GoogleTest, libsndfile, the ALSA headers) come from
# Debian's multiarch packages (libgtest-dev:arm64 and so on) under /usr/lib/aarch64-linux-gnu;
# the compiler's own C and C++ runtimes live under /usr/aarch64-linux-gnu.
# scripts/test-aarch64.sh installs all of these.
#
# Programs built here run on an x86-64 machine through qemu-user: CMake's emulator setting
# makes ctest, and GoogleTest's test discovery at build time, start them through it. They run
# on the arm64 C and C++ runtimes that the multiarch packages bring (libc6:arm64 and so on,
# loader /lib/ld-linux-aarch64.so.1), which qemu finds on the machine's own root. No "-L
# /usr/aarch64-linux-gnu": that starts the cross toolchain's loader and C library beside
# multiarch libraries of another glibc build, and there the first join of a thread never returned.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MIREL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${MIREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MIREL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MIREL_CROSS_TRIPLE})

# Libraries, headers and CMake packages: the cross runtimes and the multiarch tree, never the
# build machine's own x86-64 ones (those sit under /usr/lib/x86_64-linux-gnu, which is not
# searched with the library architecture above). Programs (qemu, pkg-config) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MIREL_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MIREL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(MIREL_QEMU_AARCH64 qemu-aarch64 qemu-aarch64-static)
if(MIREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIREL_QEMU_AARCH64})
endif()
