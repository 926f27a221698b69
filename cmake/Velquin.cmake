include(GoogleTest)

# velquin_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s])
# One GoogleTest program; each test case becomes its own CTest test.
function(velquin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # Tests that play and record on the one shared test PulseAudio server must not overlap: one
  # test's sound would be another's unexpected signal. They also run alone: the echo canceller
  # and the recogniser they drive in real time miss their cues on a machine busy with other tests.
  set(locks "")
  if("pulse" IN_LIST T_LABELS)
    set(locks RESOURCE_LOCK pulseaudio RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${locks})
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
