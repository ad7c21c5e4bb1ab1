# tcpradio's tests: the programs in network and mount namespaces of their own
# (root, as in CI), driven by real clients on loopback.
if(TR_HOST_TESTS)
  list(JOIN TR_SANITIZER_RUNTIME ":" sanitizer_runtime)
  # Built without the sanitizers: preloaded in front of a sanitized program.
  add_library(tcpradio-net-shim MODULE tests/net_shim.c)
  target_compile_options(tcpradio-net-shim PRIVATE -fno-sanitize=all)
  target_link_options(tcpradio-net-shim PRIVATE -fno-sanitize=all)
  target_link_libraries(tcpradio-net-shim PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME tcpradio_pytest
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/py)
  set_tests_properties(tcpradio_pytest PROPERTIES
    # Timing against the steady clock (keyer ticks, FIFO fill): alone, not
    # beside the sanitized suites.
    LABELS host TIMEOUT 300 COST 300 RUN_SERIAL ON
    ENVIRONMENT "TCPRADIO_SIM=$<TARGET_FILE:tcpradio-sim>;TCPRADIO=$<TARGET_FILE:tcpradio>;TCPRADIO_NET_SHIM=$<TARGET_FILE:tcpradio-net-shim>;TR_SANITIZER_RUNTIME=${sanitizer_runtime};PYTHONPATH=${TR_SDR_CLIENT_DIR}")
endif()

tr_add_gtest(tcpradio_pure_test PURE
  SOURCES tests/tcpradio_pure_test.cpp src/model_map.c
  LIBRARIES tcpradio-core sdr-fpga-model)
