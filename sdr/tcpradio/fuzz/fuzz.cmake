# libFuzzer target of what tcpradio reads from a connection (fuzz preset).
tr_add_fuzzer(tcpradio_command_fuzz
  SOURCES fuzz/command_fuzz.cpp src/model_map.c
  LIBRARIES tcpradio-core sdr-fpga-model
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/commands)
