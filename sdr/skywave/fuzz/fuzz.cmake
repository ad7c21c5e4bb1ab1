# libFuzzer target of skywave's datagram handling (fuzz preset).
tr_add_fuzzer(skywave_datagram_fuzz
  SOURCES fuzz/datagram_fuzz.cpp tests/recorder_io.cpp src/model_map.c
  LIBRARIES skywave-core sdr-fpga-model
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/datagram)
if(TARGET skywave_datagram_fuzz)
  target_include_directories(skywave_datagram_fuzz PRIVATE tests)
endif()
