# Tests of libtr-hw. Included from the library's CMakeLists.

# Texts, argument checks and the back ends' own state: no device involved.
tr_add_gtest(tr_hw_pure_test SOURCES tests/tr_hw_pure_test.cpp tests/tr_hw_c_caller.c
             LIBRARIES tr-hw tr-testing PURE)

# The library against the emulated board kernel (sim/board-emu), in-process:
# the preload library answers the device, socket and sysfs calls of the test
# program, whose board root each test builds in a temporary directory.
# The cross build runs it under qemu-arm too (the emulation is its whole
# world; 32-bit request layouts): the guest gets the ARM library through
# QEMU_SET_ENV, as a plain LD_PRELOAD would reach qemu-arm itself.
if(TARGET board-emu-client)
  if(CMAKE_CROSSCOMPILING)
    tr_add_gtest(tr_hw_emu_test SOURCES tests/tr_hw_emu_test.cpp
                 LIBRARIES tr-hw tr-testing board-emu-client Threads::Threads PURE
                 ENVIRONMENT "QEMU_SET_ENV=LD_PRELOAD=${TR_BOARD_EMU_LIBRARY}")
  else()
    tr_add_gtest(tr_hw_emu_test SOURCES tests/tr_hw_emu_test.cpp
                 LIBRARIES tr-hw tr-testing board-emu-client Threads::Threads THREADS
                 PRELOAD ${TR_BOARD_EMU_LIBRARY})
  endif()
  if(TARGET tr_hw_emu_test)
    add_dependencies(tr_hw_emu_test board-emu)
  endif()
endif()

# Host: Debian's i2c-tools on the board the library drives, and the kernel's
# own MII refusals inside network namespaces (needs root and iproute2).
if(TR_HOST_TESTS AND TARGET board-emu-client)
  add_executable(tr_hw_phy_probe tests/tr_hw_phy_probe.cpp)
  target_link_libraries(tr_hw_phy_probe PRIVATE tr-hw)
  tr_add_gtest(tr_hw_host_test SOURCES tests/tr_hw_host_test.cpp
               LIBRARIES tr-hw tr-testing board-emu-client
               PRELOAD ${TR_BOARD_EMU_LIBRARY})
  add_dependencies(tr_hw_host_test board-emu tr_hw_phy_probe)
  target_compile_definitions(tr_hw_host_test PRIVATE
    TR_BOARD_EMU_RUN="${TR_BOARD_EMU_RUN}" TR_HW_PHY_PROBE="$<TARGET_FILE:tr_hw_phy_probe>")
endif()
