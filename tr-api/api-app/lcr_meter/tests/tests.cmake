# Tests of libtr-lcr. Included from the library's CMakeLists.

# No device: texts, shunt values, the generator sequences against the
# simulated board API, the lcrApp_* table through the simulated core. The
# "[E]"/"[W]" lines are compared with the source line they name.
tr_add_gtest(tr_lcr_pure_test
             SOURCES tests/lcr_pure_test.cpp tests/lcr_generator_test.cpp
             LIBRARIES tr-lcr tr-lcr-sim tr-board-sim tr-testing PURE)
if(TARGET tr_lcr_pure_test)
  target_compile_definitions(tr_lcr_pure_test PRIVATE
    LCR_GENERATOR_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/src/lcr_generator.cpp"
    LCR_HW_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/src/lcr_hw.cpp")
endif()

# On the emulated board (sim/board-emu preloaded; each test builds its
# board root): CLCRHardware's wire bytes, the expander's registers, pins
# and counters, each fault, lcrApp_LcrSetShunt end to end. The board model
# is cached per process, so its cases run lcr_model_probe, one process each.
if(TR_HOST_TESTS AND TARGET board-emu-client)
  add_executable(lcr_model_probe tests/lcr_model_probe.cpp)
  target_link_libraries(lcr_model_probe PRIVATE tr-lcr tr-lcr-sim tr-board-sim Threads::Threads)
  tr_add_gtest(tr_lcr_emu_test SOURCES tests/lcr_hw_emu_test.cpp
               LIBRARIES tr-lcr tr-lcr-sim tr-board-sim tr-testing board-emu-client
               PRELOAD ${TR_BOARD_EMU_LIBRARY})
  add_dependencies(tr_lcr_emu_test board-emu lcr_model_probe)
  target_include_directories(tr_lcr_emu_test PRIVATE ${PROJECT_SOURCE_DIR}/tr-api/api-hw/tests)
  target_compile_definitions(tr_lcr_emu_test PRIVATE
    LCR_HW_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/src/lcr_hw.cpp"
    LCR_MODEL_PROBE="$<TARGET_FILE:lcr_model_probe>")
endif()

# Threads on one CLCRHardware (also in the tsan preset).
if(TARGET board-emu-client AND NOT CMAKE_CROSSCOMPILING)
  tr_add_gtest(tr_lcr_threads_test SOURCES tests/lcr_hw_threads_test.cpp
               LIBRARIES tr-lcr tr-lcr-sim tr-board-sim tr-testing board-emu-client Threads::Threads
               THREADS PRELOAD ${TR_BOARD_EMU_LIBRARY})
  if(TARGET tr_lcr_threads_test)
    add_dependencies(tr_lcr_threads_test board-emu)
    target_include_directories(tr_lcr_threads_test PRIVATE ${PROJECT_SOURCE_DIR}/tr-api/api-hw/tests)
  endif()
endif()
