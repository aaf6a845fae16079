# Cross build for the device (arm64, Debian) on a Debian machine of another
# processor: Debian's cross compilers (g++-aarch64-linux-gnu), the arm64
# libraries from a sysroot of Debian's arm64 packages, and the built programs
# run through qemu user emulation, as no binfmt handler may be registered.
# scripts/cross-build arm64 installs the compilers and qemu, fills the sysroot
# and configures with this file:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#         -DTESSARY_ARM64_SYSROOT=<sysroot> -DTESSARY_ARM64_LAUNCHER=<no-pidfd> ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's name of the processor, which the packages carry.
set(TESSARY_DEBIAN_ARCHITECTURE arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TESSARY_ARM64_SYSROOT "" CACHE PATH "Root of the arm64 libraries (Debian's packages unpacked)")
if(NOT IS_DIRECTORY "${TESSARY_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
    message(FATAL_ERROR "TESSARY_ARM64_SYSROOT must name a sysroot of Debian's arm64 packages "
                        "(scripts/cross-build arm64 makes one), not '${TESSARY_ARM64_SYSROOT}'")
endif()
# The compiler checks configure projects of their own, which need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARY_ARM64_SYSROOT)

set(CMAKE_SYSROOT "${TESSARY_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TESSARY_ARM64_SYSROOT}")
# Programs that the build runs (moc, pkg-config, python3, valgrind) are the
# host's; libraries, headers and packages come from the sysroot alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
    "${TESSARY_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TESSARY_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TESSARY_ARM64_SYSROOT}")

# The arm64 programs run on this machine under qemu, which finds their
# run-time linker and libraries in the sysroot, started by the launcher:
# scripts/no-pidfd.c says why Qt programs must not run under qemu without it.
set(TESSARY_ARM64_LAUNCHER "" CACHE FILEPATH "Program that starts qemu (scripts/no-pidfd.c, built)")
if(NOT EXISTS "${TESSARY_ARM64_LAUNCHER}")
    message(FATAL_ERROR "TESSARY_ARM64_LAUNCHER must name no-pidfd, built from scripts/no-pidfd.c "
                        "(scripts/cross-build arm64 builds it), not '${TESSARY_ARM64_LAUNCHER}'")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARY_ARM64_LAUNCHER)
find_program(TESSARY_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
# Qt looks for its plugins (the JPEG reader among them) only in a directory
# it sees exist, and qemu shows it none of the sysroot's: they are named
# where they are.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${TESSARY_ARM64_LAUNCHER};${TESSARY_QEMU_AARCH64};-L;${TESSARY_ARM64_SYSROOT}"
    "-E;QT_PLUGIN_PATH=${TESSARY_ARM64_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/plugins")
