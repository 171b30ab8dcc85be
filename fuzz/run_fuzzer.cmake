# SPDX-License-Identifier: MIT
# Runs one libFuzzer target for a bounded time, growing a working corpus in the build tree from
# the checked-in seeds and regression inputs; fails on a crash, a leak, a hang or a broken
# property, and names the input that did it. Called by ctest:
#   cmake -DFUZZER=exe -DNAME=target -DSEEDS=dir -DREGRESSIONS=dir -DDICT=file -DWORK=dir
#         -DSECONDS=n -P run_fuzzer.cmake

set(corpus ${WORK}/corpus)
set(artifacts ${WORK}/artifacts)
# Only this run's findings are named when it fails.
file(REMOVE_RECURSE ${artifacts})
file(MAKE_DIRECTORY ${corpus} ${artifacts})
set(log ${WORK}/fuzz.log)

set(inputs ${corpus} ${SEEDS})
if(IS_DIRECTORY ${REGRESSIONS})
  list(APPEND inputs ${REGRESSIONS})
endif()
set(dict_option)
if(EXISTS ${DICT})
  set(dict_option -dict=${DICT})
endif()

execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${dict_option} -artifact_prefix=${artifacts}/ ${inputs}
  RESULT_VARIABLE status
  OUTPUT_FILE ${log}
  ERROR_FILE ${log})

file(STRINGS ${log} stats REGEX "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb|new_units_added)")
foreach(line ${stats})
  message(STATUS "${NAME}: ${line}")
endforeach()
file(GLOB corpus_files ${corpus}/*)
list(LENGTH corpus_files corpus_size)
message(STATUS "${NAME}: working corpus ${corpus_size} inputs in ${corpus}")

if(NOT status EQUAL 0)
  file(READ ${log} text)
  string(LENGTH "${text}" length)
  if(length GREATER 12000)
    math(EXPR start "${length} - 12000")
    string(SUBSTRING "${text}" ${start} -1 text)
  endif()
  file(GLOB found ${artifacts}/*)
  message(FATAL_ERROR "${text}\nfuzz target ${NAME} failed (status ${status}); input: ${found}\n"
                      "Once fixed, keep the input as tests/fuzz_regressions/${NAME}/<what-it-broke>.")
endif()
