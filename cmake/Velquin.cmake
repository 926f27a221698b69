include(GoogleTest)
set(VELQUIN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# velquin_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s])
# One GoogleTest program. Each test suite becomes a CTest test ("Suite.*"): a sanitized program's
# start costs most of a processor-second, a thousand times over had each case its own process.
# The sound server's tests ("pulse") stay one CTest test per case, each run alone.
function(velquin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vq_user_only_umask GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # Tests that play and record on the one shared test PulseAudio server must not overlap: one
  # test's sound would be another's unexpected signal. They also run alone: the echo canceller
  # and the recogniser they drive in real time miss their cues on a machine busy with other tests.
  if("pulse" IN_LIST T_LABELS)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" RESOURCE_LOCK pulseaudio RUN_SERIAL TRUE)
    return()
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VQ_SUITES_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(VQ_SUITES_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(VQ_SUITES_TIMEOUT ${T_TIMEOUT})
set(VQ_SUITES_LABELS [==[${T_LABELS}]==])
set(VQ_SUITES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${VELQUIN_CMAKE_DIR}/SuiteTests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# velquin_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark program (not a test).
function(velquin_benchmark name)
  if(NOT VELQUIN_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VELQUIN_BENCHMARK_TARGETS ${name})
endfunction()
