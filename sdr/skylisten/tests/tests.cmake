# skylisten's tests: the programs in network and mount namespaces of their own
# (root, as in CI), driven by real clients on loopback.
if(TR_HOST_TESTS)
  list(JOIN TR_SANITIZER_RUNTIME ":" sanitizer_runtime)
  add_test(NAME skylisten_pytest
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/py)
  set_tests_properties(skylisten_pytest PROPERTIES
    # Timing against the steady clock (keyer ticks, FIFO fill): alone, not
    # beside the sanitized suites.
    LABELS host TIMEOUT 300 COST 300 RUN_SERIAL ON
    ENVIRONMENT "SKYLISTEN_SIM=$<TARGET_FILE:skylisten-sim>;SKYLISTEN=$<TARGET_FILE:skylisten>;TR_SANITIZER_RUNTIME=${sanitizer_runtime};PYTHONPATH=${TR_SDR_CLIENT_DIR}")
endif()

tr_add_gtest(skylisten_pure_test PURE
  SOURCES tests/skylisten_pure_test.cpp src/model_map.c
  LIBRARIES skylisten-core sdr-fpga-model)
