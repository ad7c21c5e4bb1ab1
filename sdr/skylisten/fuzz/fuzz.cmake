# libFuzzer target of skylisten's datagram handling (fuzz preset).
tr_add_fuzzer(skylisten_datagram_fuzz
  SOURCES fuzz/datagram_fuzz.cpp src/model_map.c
  LIBRARIES skylisten-core sdr-fpga-model
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/datagram)
