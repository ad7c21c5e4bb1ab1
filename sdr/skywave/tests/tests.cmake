# skywave's tests: the pure pieces in process (also under qemu-arm), the
# programs in network and mount namespaces (root).
tr_add_gtest(skywave_pure_test PURE
  SOURCES tests/skywave_pure_test.cpp tests/recorder_io.cpp src/model_map.c
  LIBRARIES skywave-core sdr-fpga-model)
target_include_directories(skywave_pure_test PRIVATE tests)

if(TR_HOST_TESTS)
  # In network and mount namespaces of their own: root (as in CI).
  list(JOIN TR_SANITIZER_RUNTIME ":" sanitizer_runtime)
  # Built without the sanitizers: preloaded into sanitized programs.
  add_library(skywave-eintr-shim MODULE tests/eintr_shim.c)
  target_compile_options(skywave-eintr-shim PRIVATE -fno-sanitize=all)
  target_link_options(skywave-eintr-shim PRIVATE -fno-sanitize=all)
  target_link_libraries(skywave-eintr-shim PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME skywave_pytest
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/py)
  set_tests_properties(skywave_pytest PROPERTIES
    # Timing against the steady clock (keyer ticks, FIFO fill): alone, not
    # beside the sanitized suites.
    LABELS host TIMEOUT 300 COST 400 RUN_SERIAL ON
    ENVIRONMENT "SKYWAVE_SIM=$<TARGET_FILE:skywave-sim>;SKYWAVE=$<TARGET_FILE:skywave>;BOARD_EMU_LIBRARY=${TR_BOARD_EMU_LIBRARY};SKYWAVE_EINTR_SHIM=$<TARGET_FILE:skywave-eintr-shim>;TR_SANITIZER_RUNTIME=${sanitizer_runtime};PYTHONPATH=${TR_BOARD_EMU_PYTHONPATH}:${TR_SDR_CLIENT_DIR}")
  add_dependencies(skywave_pure_test skywave skywave-sim board-emu skywave-eintr-shim)
endif()
