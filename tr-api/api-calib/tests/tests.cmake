# Tests of libtr-calib, all against the simulated core and the processor
# only (also under qemu-arm).
tr_add_gtest(tr_calib_test
  SOURCES tests/acq_math_test.cpp tests/filter_logic_test.cpp tests/filter_search_test.cpp
          tests/tr_hw_calib_test.cpp tests/calib_test_channel.c
  LIBRARIES tr-calib tr-calib-sim PURE)
