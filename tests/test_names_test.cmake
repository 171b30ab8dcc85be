# SPDX-License-Identifier: MIT
# The suite's own test names, as ctest lists them: short, and the same in every build (no
# printed parameter, whose bytes hold heap addresses). Run as:
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<build dir> -P test_names_test.cmake
execute_process(COMMAND ${CTEST} -N --test-dir ${BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${rc})")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(bad 0)
foreach(line IN LISTS lines)
  string(LENGTH "${line}" length)
  if(length GREATER 120 OR line MATCHES "GetParam|byte object")
    message(SEND_ERROR "unreadable test name (${length} characters): ${line}")
    math(EXPR bad "${bad} + 1")
  endif()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} test names are too long or print their parameters")
endif()
