# Run by CTest before the tests (a TEST_INCLUDE_FILES script): registers one CTest test per test
# suite of a GoogleTest program, named "Suite.*" and run as --gtest_filter=Suite.*. The suites are
# listed from the program itself, once after each build of it.
#
# Set by the caller: VQ_SUITES_PROGRAM, VQ_SUITES_LIST (the generated list), VQ_SUITES_TIMEOUT
# (a case's limit; a suite's is that times its cases, at most half an hour), VQ_SUITES_LABELS,
# VQ_SUITES_WORKDIR.
if(NOT EXISTS "${VQ_SUITES_PROGRAM}")
  add_test("${VQ_SUITES_PROGRAM}_NOT_BUILT" "${VQ_SUITES_PROGRAM}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${VQ_SUITES_LIST}" OR "${VQ_SUITES_PROGRAM}" IS_NEWER_THAN "${VQ_SUITES_LIST}")
  execute_process(COMMAND "${VQ_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${VQ_SUITES_WORKDIR}" TIMEOUT 120
    OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${VQ_SUITES_PROGRAM} --gtest_list_tests failed (${status}):\n${listed}")
  endif()
  # Lines: "Suite." (maybe followed by "  # TypeParam = ..."), then "  Case" lines.
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(out "")
  set(suite "")
  set(cases 0)
  macro(vq_emit_suite)
    if(NOT suite STREQUAL "" AND cases GREATER 0)
      math(EXPR limit "${VQ_SUITES_TIMEOUT} * ${cases}")
      if(limit GREATER 1800)
        set(limit 1800)
      endif()
      string(APPEND out "add_test([==[${suite}.*]==] [==[${VQ_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND out "set_tests_properties([==[${suite}.*]==] PROPERTIES TIMEOUT ${limit} WORKING_DIRECTORY [==[${VQ_SUITES_WORKDIR}]==]")
      if(NOT VQ_SUITES_LABELS STREQUAL "")
        string(APPEND out " LABELS [==[${VQ_SUITES_LABELS}]==]")
      endif()
      # No skip expression: a suite with one skipped case and one failed one would pass as skipped.
      string(APPEND out ")\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
      vq_emit_suite()
      set(suite "${CMAKE_MATCH_1}")
      set(cases 0)
    elseif(line MATCHES "^  [A-Za-z_]" AND NOT line MATCHES "^  DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  vq_emit_suite()
  if(out STREQUAL "")
    message(FATAL_ERROR "${VQ_SUITES_PROGRAM} --gtest_list_tests listed no test:\n${listed}")
  endif()
  # Written whole under another name, then renamed: the lanes' CTest runs start side by side, and
  # one must never read the list while another writes it (it would register none of its tests).
  string(RANDOM LENGTH 12 suffix)
  file(WRITE "${VQ_SUITES_LIST}.${suffix}" "${out}")
  file(RENAME "${VQ_SUITES_LIST}.${suffix}" "${VQ_SUITES_LIST}")
endif()
include("${VQ_SUITES_LIST}")
