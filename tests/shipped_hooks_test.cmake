# SPDX-License-Identifier: MIT
# What ships holds no test control: no symbol of a hook object in the tools, nor in the installed
# argument library. The test build of a library, which the suite links, must show the symbols, so
# a pattern that no longer matches them fails here instead of passing for ever. Run as:
#   cmake -DNM=<nm> -DSHIPPED=<file;file...> -DHOOKED=<file> -P shipped_hooks_test.cmake
cmake_policy(SET CMP0007 NEW)  # a listing's empty lines stay lines
set(pattern "test_hook")
function(hook_symbols file out)
  execute_process(COMMAND ${NM} -C ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE rc
                  ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed (${rc}): ${errors}")
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  list(FILTER lines INCLUDE REGEX "${pattern}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

hook_symbols(${HOOKED} seen)
if(NOT seen)
  message(FATAL_ERROR "no hook symbol in the test build ${HOOKED}: the pattern finds nothing")
endif()
set(bad 0)
foreach(file IN LISTS SHIPPED)
  hook_symbols(${file} found)
  foreach(line IN LISTS found)
    message(SEND_ERROR "${file}: ${line}")
    math(EXPR bad "${bad} + 1")
  endforeach()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} hook symbols in what ships")
endif()
