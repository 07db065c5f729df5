# Runs one fuzz target for its CTest: the seed corpus first, then RUNS
# generated inputs from a fixed seed, in a fresh scratch corpus (the seed
# folder is never written), with the target's dictionary DICT when given.
# Any crash, leak, sanitizer report, time-out or broken invariant fails the
# test; the input is saved in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
set(dict_option "")
if(DICT)
  set(dict_option -dict=${DICT})
endif()
execute_process(
  COMMAND ${TARGET} -seed=1 ${dict_option} -runs=${RUNS} -max_total_time=${MAX_SECONDS} -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${result}); the input is in ${WORK}/artifacts")
endif()
