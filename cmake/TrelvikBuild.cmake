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

# tr_add_gtest(<name> SOURCES <files...> LIBRARIES <targets...> [PURE])
# A GoogleTest program registered with CTest. PURE marks tests that need
# nothing but the processor: they also run for armhf under qemu.
function(tr_add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "PURE" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  # One label only: gtest_discover_tests cannot pass a list through.
  set(label host)
  if(ARG_PURE)
    set(label pure)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${label})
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
