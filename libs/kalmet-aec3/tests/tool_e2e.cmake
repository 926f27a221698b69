# Runs the developer tool on a seeded scenario (40 ms = 640 samples of echo delay) and checks its
# report: the applied delay within one block of the truth less the 32 samples of headroom, and
# at least 15 dB of echo removed over the last second.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${EVAL} --write-scenario ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scenario not written")
endif()
execute_process(COMMAND ${TOOL} aec --render ${WORK}/far.wav --capture ${WORK}/mic.wav
                        --out ${WORK}/out.wav --linear --echo-only-from 2 --echo-only-to 3
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "velquin-dev aec failed: ${err}")
endif()
message(STATUS "${out}")
string(JSON delay GET "${out}" delay_samples)
string(JSON erle GET "${out}" erle_db)
string(JSON first GET "${out}" blocks_to_first_estimate)
math(EXPR blocks "${delay} / 64")
if(blocks LESS 8 OR blocks GREATER 10)
  message(FATAL_ERROR "delay ${delay} is not within one block of (640 - 32) / 64 = 9 blocks")
endif()
if(erle LESS 15)
  message(FATAL_ERROR "echo return loss enhancement ${erle} dB is below 15 dB")
endif()
if(first GREATER 500)
  message(FATAL_ERROR "first delay estimate only after ${first} blocks")
endif()
if(NOT EXISTS ${WORK}/out.wav)
  message(FATAL_ERROR "no output file")
endif()

# The whole canceller (the default mode) on the same scenario: the suppressed output must remove
# at least as much as the 15 dB asked of the linear stage, and say which stage ran.
execute_process(COMMAND ${TOOL} aec --render ${WORK}/far.wav --capture ${WORK}/mic.wav
                        --out ${WORK}/full.wav --echo-only-from 2 --echo-only-to 3
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "velquin-dev aec (full) failed: ${err}")
endif()
message(STATUS "${out}")
string(JSON stage GET "${out}" stage)
string(JSON erle GET "${out}" erle_db)
if(NOT stage STREQUAL "full")
  message(FATAL_ERROR "stage ${stage}, expected full")
endif()
if(erle LESS 15)
  message(FATAL_ERROR "full canceller removed only ${erle} dB")
endif()
