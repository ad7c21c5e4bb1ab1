# Tests of libtr-can. Included from the library's CMakeLists.

# The frame codec and the decisions taken before any socket.
tr_add_gtest(tr_can_pure_test SOURCES tests/tr_can_pure_test.cpp
             LIBRARIES tr-can tr-can-frame PURE)

# The library on the emulated SocketCAN (sim/board-emu): the preload library
# in the test process, a bus simulator per test, the real libsocketcan and
# Debian's can-utils and python3 as peers. Host tests: they start programs.
if(TR_HOST_TESTS AND TARGET board-emu-canbus)
  tr_add_gtest(tr_can_emu_test SOURCES tests/tr_can_emu_test.cpp
               LIBRARIES tr-can tr-testing board-emu-client Threads::Threads
               PRELOAD ${TR_BOARD_EMU_LIBRARY})
  add_dependencies(tr_can_emu_test board-emu board-emu-canbus)
  target_compile_definitions(tr_can_emu_test PRIVATE
    TR_BOARD_EMU_CANBUS="${TR_BOARD_EMU_CANBUS}" TR_BOARD_EMU_LIBRARY="${TR_BOARD_EMU_LIBRARY}")
endif()
