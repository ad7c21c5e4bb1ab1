# Tests of libtr-gpio: the library through Debian's libgpiod against the
# emulated gpiochip0 (sim/board-emu), in-process, with Debian's gpioset,
# gpioget and gpioinfo as other processes on the same chip. Host tests.
if(TR_HOST_TESTS AND TARGET board-emu-client)
  tr_add_gtest(tr_gpio_test SOURCES tests/gpio_test.cpp
               LIBRARIES tr-gpio tr-testing board-emu-client ${TR_LIBGPIOD}
               PRELOAD ${TR_BOARD_EMU_LIBRARY})
  add_dependencies(tr_gpio_test board-emu)
  target_include_directories(tr_gpio_test PRIVATE ${TR_LIBGPIOD_INCLUDE})
  target_compile_definitions(tr_gpio_test PRIVATE BOARD_EMU_LIBRARY="$<TARGET_FILE:board-emu>")
endif()
