# Tests of the emulation, with clients we did not write wherever Debian has
# one. Host tests: they start programs.

# In-process: the test links libi2c as the hardware library does, and gets
# the library preloaded (after the sanitizer runtime).
tr_add_gtest(board_emu_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/board_emu_test.cpp
             LIBRARIES board-emu-client tr-testing i2c Threads::Threads
             THREADS
             PRELOAD $<TARGET_FILE:board-emu>)
if(TARGET board_emu_test)
  add_dependencies(board_emu_test board-emu)
endif()

# The MCP23017 model through plain read()/write(), as i2c-dev serves them.
tr_add_gtest(board_emu_mcp23017_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mcp23017_test.cpp
             LIBRARIES board-emu-client tr-testing
             PRELOAD $<TARGET_FILE:board-emu>)
if(TARGET board_emu_mcp23017_test)
  add_dependencies(board_emu_mcp23017_test board-emu)
endif()

# Debian's own clients against the board (i2c-tools, python3-smbus2,
# python3-spidev, mii-tool), through board-emu-run and the Python module.
if(TR_HOST_TESTS)
  add_test(NAME board_emu_pytest
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/py)
  set_tests_properties(board_emu_pytest PROPERTIES
    LABELS host TIMEOUT 120
    ENVIRONMENT "BOARD_EMU_LIBRARY=$<TARGET_FILE:board-emu>;BOARD_EMU_RUN=${CMAKE_CURRENT_BINARY_DIR}/bin/board-emu-run;BOARD_EMU_CANBUS=$<TARGET_FILE:board-emu-canbus>")
endif()
