# Tests of libtr-ptcc and _tr_ptcc. Included from the library's CMakeLists.

# Sanitised test programs that embed the interpreter: Python's own start-up
# allocations live as long as the never-finalised interpreter, so LeakSanitizer
# is told to ignore what the interpreter allocates (lsan.supp), nothing else.
set(PTCC_STANDIN ${CMAKE_CURRENT_SOURCE_DIR}/tests/standin)
set(PTCC_TEST_ENV
  "PYTHONPATH=${PTCC_STANDIN}"
  "PYTHONDONTWRITEBYTECODE=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")

tr_add_gtest(tr_ptcc_pure_test SOURCES tests/tr_ptcc_pure_test.cpp tests/tr_ptcc_c_caller.c LIBRARIES tr-ptcc PURE)

add_library(tr-ptcc-standin STATIC tests/standin.cpp)
target_include_directories(tr-ptcc-standin PUBLIC tests)
target_link_libraries(tr-ptcc-standin PUBLIC tr-ptcc Python3::Python GTest::gtest tr-testing)

tr_add_gtest(tr_ptcc_test SOURCES tests/tr_ptcc_test.cpp tests/tr_ptcc_poller_test.cpp
             LIBRARIES tr-ptcc-standin THREADS ENVIRONMENT ${PTCC_TEST_ENV})

tr_add_gtest(tr_ptcc_nomodule_test SOURCES tests/tr_ptcc_nomodule_test.cpp
             LIBRARIES tr-ptcc-standin ENVIRONMENT ${PTCC_TEST_ENV})

tr_add_gtest(tr_ptcc_concurrency_test SOURCES tests/tr_ptcc_concurrency_test.cpp
             LIBRARIES tr-ptcc-standin Threads::Threads THREADS ENVIRONMENT ${PTCC_TEST_ENV})

# The binding, driven from Debian's python3. A sanitised extension needs the
# sanitizer runtimes loaded before anything else in the process.
set(PTCC_PYTEST_ENV
  "PYTHONPATH=${PTCC_STANDIN}:${PTCC_SWIG_DIR}"
  "PYTHONDONTWRITEBYTECODE=1"
  "TR_PTCC_LIBRARY=$<TARGET_FILE:tr-ptcc>")
if(TR_SANITIZE)
  list(APPEND PTCC_PYTEST_ENV "ASAN_OPTIONS=detect_leaks=0")
endif()
tr_test_environment(PTCC_PYTEST_ENV ENVIRONMENT ${PTCC_PYTEST_ENV} PRELOAD_SANITIZER_RUNTIME)
add_test(NAME tr_ptcc_binding_pytest
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/python)
set_tests_properties(tr_ptcc_binding_pytest PROPERTIES
  LABELS host TIMEOUT 240 ENVIRONMENT "${PTCC_PYTEST_ENV}")

# The C library against the cooler simulator, with the real bridge module and
# device package. The simulator runs beside the test program for its whole
# run, so this is one CTest test and not one per case.
if(TR_PTCC_SIM_RUN AND TR_HOST_TESTS)
  add_executable(tr_ptcc_sim_test tests/tr_ptcc_sim_test.cpp)
  target_link_libraries(tr_ptcc_sim_test PRIVATE tr-ptcc tr-testing GTest::gmock GTest::gtest_main)
  add_test(NAME tr_ptcc_sim_integration
           COMMAND ${TR_PTCC_SIM_RUN} --time-scale 20 -- $<TARGET_FILE:tr_ptcc_sim_test>)
  set_tests_properties(tr_ptcc_sim_integration PROPERTIES
    LABELS host TIMEOUT 240
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endif()
