# Cross build for the board: Debian's arm-linux-gnueabihf toolchain with the
# multiarch :armhf -dev packages; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The board's Cortex-A9 has NEON; Debian's armhf default is VFPv3-D16 only.
set(CMAKE_C_FLAGS_INIT "-mfpu=neon")
# GCC notes the ABI change of GCC 7.1 for every std::function argument; nothing
# here mixes code built before it.
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
# The multiarch armhf C library (libc6:armhf) under /, not the cross
# toolchain's copy: threads crash under qemu with the latter.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
