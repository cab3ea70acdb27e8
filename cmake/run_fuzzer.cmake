# Runs one libFuzzer target from its seed corpus (SEEDS, when it exists) for
# SECONDS, or for $KORVANE_FUZZ_SECONDS when set; the inputs it finds are kept
# in FOUND, outside the source tree. With $KORVANE_FUZZ_UPDATE_SEEDS=1 it then
# merges what it found into the seeds, keeping only inputs that add coverage.
file(MAKE_DIRECTORY ${FOUND})
if(DEFINED ENV{KORVANE_FUZZ_SECONDS})
  set(SECONDS $ENV{KORVANE_FUZZ_SECONDS})
endif()
set(corpora ${FOUND})
if(EXISTS ${SEEDS})
  list(APPEND corpora ${SEEDS})
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 ${corpora}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed: ${result}")
endif()
if("$ENV{KORVANE_FUZZ_UPDATE_SEEDS}" STREQUAL "1")
  file(MAKE_DIRECTORY ${SEEDS})
  execute_process(COMMAND ${FUZZER} -merge=1 -rss_limit_mb=2048 ${SEEDS} ${FOUND}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "merging into ${SEEDS} failed: ${result}")
  endif()
endif()
