# Project-wide compiler settings and the helpers every subsystem uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# Installed binaries find the board's libraries where the board keeps them.
set(TR_RUNPATH "${CMAKE_INSTALL_PREFIX}/lib:${CMAKE_INSTALL_PREFIX}/lib/web")

if(TR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# ThreadSanitizer build (the tsan preset): only the tests marked THREADS are
# built and registered (see tr_add_gtest).
option(TR_SANITIZE_THREAD "Build with ThreadSanitizer; only the THREADS tests" OFF)
if(TR_SANITIZE_THREAD)
  if(TR_SANITIZE)
    message(FATAL_ERROR "TR_SANITIZE and TR_SANITIZE_THREAD exclude each other")
  endif()
  # What the threaded tests need and nothing else: the tsan build preset
  # builds only this target.
  add_custom_target(tr-threads-tests)
  # -Wno-tsan: Boost.Asio's fences, which ThreadSanitizer does not model,
  # are the library's own and warned about in every unit that uses it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Host tests that start programs, servers or the interpreter on this
# machine: neither the cross build (its tests run under qemu) nor the
# ThreadSanitizer build has them.
set(TR_HOST_TESTS OFF)
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT TR_SANITIZE_THREAD)
  set(TR_HOST_TESTS ON)
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# tr_install_library(<target> DESCRIPTION <text> HEADERS <files...>
#                    [REQUIRES <pkg-config modules>] [REQUIRES_PRIVATE <modules>])
# Installs a library with its public headers into the export set, and writes a
# pkg-config file named after the library. REQUIRES names what the public
# headers expose; REQUIRES_PRIVATE what only the library itself links.
function(tr_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "HEADERS;REQUIRES;REQUIRES_PRIVATE" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "${TR_RUNPATH}")
  target_include_directories(${target} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT TrelvikTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(PC_NAME lib${output_name})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(PC_LIBRARY ${output_name})
  list(JOIN ARG_REQUIRES " " PC_REQUIRES)
  list(JOIN ARG_REQUIRES_PRIVATE " " PC_REQUIRES_PRIVATE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/lib${output_name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lib${output_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# tr_install_program(<target>)
function(tr_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${TR_RUNPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# TR_SANITIZER_RUNTIME: the sanitizer runtimes (libasan, libubsan) of a
# TR_SANITIZE build, empty otherwise. A program built without the sanitizers
# (python3) that loads sanitized code needs them loaded before anything else,
# and so does a sanitized program that gets other libraries preloaded.
set(TR_SANITIZER_RUNTIME "")
if(TR_SANITIZE)
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A compiler that does not know the name prints it back unchanged.
    if(IS_ABSOLUTE "${path}")
      list(APPEND TR_SANITIZER_RUNTIME ${path})
    endif()
  endforeach()
endif()

# tr_test_environment(<variable> [ENVIRONMENT <NAME=VALUE>...]
#                     [PRELOAD_SANITIZER_RUNTIME] [PRELOAD <libraries>...])
# Sets <variable> to the ENVIRONMENT entries of a test: the ones given, then
# LD_PRELOAD with the sanitizer runtime first whenever anything is preloaded.
# PRELOAD_SANITIZER_RUNTIME alone is for a program built without the
# sanitizers that loads sanitized code (python3 running pytest on an
# extension); such a test usually also sets ASAN_OPTIONS=detect_leaks=0, as
# LeakSanitizer would report that program's own allocations.
function(tr_test_environment variable)
  cmake_parse_arguments(ARG "PRELOAD_SANITIZER_RUNTIME" "" "ENVIRONMENT;PRELOAD" ${ARGN})
  set(environment ${ARG_ENVIRONMENT})
  if(ARG_PRELOAD_SANITIZER_RUNTIME OR ARG_PRELOAD)
    set(preload ${TR_SANITIZER_RUNTIME} ${ARG_PRELOAD})
    if(preload)
      list(JOIN preload ":" preload)
      if(CMAKE_CROSSCOMPILING)
        # A plain LD_PRELOAD would reach qemu-arm itself, not the guest.
        list(APPEND environment "QEMU_SET_ENV=LD_PRELOAD=${preload}")
      else()
        list(APPEND environment "LD_PRELOAD=${preload}")
      endif()
    endif()
  endif()
  set(${variable} ${environment} PARENT_SCOPE)
endfunction()

# tr_add_gtest(<name> SOURCES <files...> LIBRARIES <targets...> [PURE] [THREADS]
#              [ENVIRONMENT <NAME=VALUE>...] [PRELOAD_SANITIZER_RUNTIME]
#              [PRELOAD <libraries>...])
# A GoogleTest program registered with CTest. PURE marks tests that need
# nothing but the processor: they also run for armhf under qemu. THREADS
# marks tests of code that runs threads of its own: the tsan preset builds
# and runs only those, labelled "threads". The
# environment options are those of tr_test_environment, set on every test of
# the program (values may hold generator expressions).
function(tr_add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "PURE;THREADS;PRELOAD_SANITIZER_RUNTIME" ""
                        "SOURCES;LIBRARIES;ENVIRONMENT;PRELOAD" ${ARGN})
  # A cross build runs only the processor-only tests (under qemu); the
  # ThreadSanitizer build only the tests of code with threads of its own.
  # The others stay targets, built on request only, so that what a library
  # adds to them still applies.
  set(skipped OFF)
  if((CMAKE_CROSSCOMPILING AND NOT ARG_PURE) OR (TR_SANITIZE_THREAD AND NOT ARG_THREADS))
    set(skipped ON)
  endif()
  if(skipped)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  if(skipped)
    return()
  endif()
  if(TR_SANITIZE_THREAD)
    add_dependencies(tr-threads-tests ${name})
  endif()
  set(preload_options)
  if(ARG_PRELOAD_SANITIZER_RUNTIME)
    list(APPEND preload_options PRELOAD_SANITIZER_RUNTIME)
  endif()
  tr_test_environment(environment ENVIRONMENT ${ARG_ENVIRONMENT} ${preload_options}
                      PRELOAD ${ARG_PRELOAD})

  if(CMAKE_CROSSCOMPILING)
    # Under qemu every process start is expensive: one test per program
    # (no listing run, no process per case); a failure still names its case
    # in the program's output.
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS pure)
    if(environment)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    return()
  endif()

  # One label only: gtest_discover_tests cannot pass a list through.
  set(label host)
  if(TR_SANITIZE_THREAD)
    set(label threads)
  elseif(ARG_PURE)
    set(label pure)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${label})

  if(environment)
    # The tests are only known when CTest runs the discovery: a file
    # included after the discovery's own sets their environment then.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    string(REPLACE "\\" "\\\\" environment "${environment}")
    string(REPLACE "\"" "\\\"" environment "${environment}")
    file(GENERATE OUTPUT ${script} CONTENT
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# tr_add_benchmark(<name> SOURCES <files...> LIBRARIES <targets...>)
function(tr_add_benchmark name)
  if(NOT TR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# tr_add_fuzzer(<name> SOURCES <files...> LIBRARIES <targets...> CORPUS <dir>)
# A libFuzzer target, built only with TR_FUZZ (clang; the fuzz preset).
# CORPUS is its seed corpus in the source tree; scripts/fuzz runs every
# target listed in <build>/fuzz/targets.txt on a working copy of it.
option(TR_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(TR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/fuzz-ignorelist.txt)
  add_custom_target(fuzzers)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets.txt "")
endif()
function(tr_add_fuzzer name)
  if(NOT TR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  file(APPEND ${PROJECT_BINARY_DIR}/fuzz/targets.txt "${name} ${ARG_CORPUS}\n")
endfunction()
