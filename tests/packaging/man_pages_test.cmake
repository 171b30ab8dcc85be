# SPDX-License-Identifier: MIT
# The manual pages render without a single warning, and they agree with the code: every exit
# code with its exact message under that code, every environment variable the tool reads, and
# every argument of Ostrel's usage listing.
# Run as: cmake -DGROFF=groff -DSOURCE_DIR=<repository> -DOSTREL=<ostrel executable>
#         [-DLAUNCHER=<emulator command, '|' between its words>] -P <this>

cmake_minimum_required(VERSION 3.25)

# A cross-build's ostrel runs through its emulator.
string(REPLACE "|" ";" launcher "${LAUNCHER}")

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# Texts are cut into CMake lists of lines, where ';' would split a line: both the pages and the
# messages carry this character in its place.
string(ASCII 1 semicolon)

# The text as a regular expression that matches it literally.
function(literal_regex text out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# Plain ASCII text of a page, one line per paragraph (a very long line length), so that a message
# is never split or hyphenated and a dash or an apostrophe comes out as typed.
function(render_plain page out)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbu -rLL=3000n -rHY=0 ${page}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    fail("${page}: groff -Tascii failed (${rc})")
  endif()
  string(REPLACE ";" "${semicolon}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of one section (from its heading to the next heading at the left margin).
function(section_lines text heading out)
  string(REPLACE "\n" ";" lines "${text}")
  set(inside FALSE)
  set(result)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[A-Z]")
      if(line STREQUAL heading)
        set(inside TRUE)
      else()
        set(inside FALSE)
      endif()
    elseif(inside)
      list(APPEND result "${line}")
    endif()
  endforeach()
  if(NOT result)
    fail("no section ${heading}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The tags of a section's tagged paragraphs: lines at the paragraph indentation that match `tag`.
# For each tag, ENTRY_<tag> in the caller holds the tag line and its paragraph, blanks collapsed.
function(section_entries lines tag_regex tags_out)
  set(tags)
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^       ${tag_regex}")
      set(current "${CMAKE_MATCH_1}")
      list(APPEND tags "${current}")
      set(entry_${current} "")
    endif()
    if(NOT current STREQUAL "")
      string(APPEND entry_${current} " ${line}")
    endif()
  endforeach()
  foreach(t IN LISTS tags)
    string(REGEX REPLACE "[ \t]+" " " collapsed "${entry_${t}}")
    set(ENTRY_${t} "${collapsed}" PARENT_SCOPE)
  endforeach()
  set(${tags_out} "${tags}" PARENT_SCOPE)
endfunction()

# Rows {code, "message"} of the C++ table that starts with `table_start`, adjacent string literals
# joined; codes go to `codes_out`, and MESSAGE_<code> holds each message without its line feed.
function(read_message_table file table_start codes_out)
  file(READ ${file} source)
  string(FIND "${source}" "${table_start}" at)
  if(at EQUAL -1)
    fail("${file}: no table ${table_start}; update this test with the table")
    return()
  endif()
  string(SUBSTRING "${source}" ${at} -1 source)
  string(FIND "${source}" "};" end)
  string(SUBSTRING "${source}" 0 ${end} table)
  string(REGEX REPLACE "\"[ \t\r\n]*\"" "" table "${table}")
  string(REPLACE ";" "${semicolon}" table "${table}")
  string(REGEX MATCHALL "{ *[-A-Z_0-9]+ *, *(nullptr|\"[^\"]*\")" rows "${table}")
  set(codes)
  foreach(row IN LISTS rows)
    string(REGEX MATCH "{ *([-A-Z_0-9]+) *, *(nullptr|\"([^\"]*)\")" _ "${row}")
    set(code "${CMAKE_MATCH_1}")
    set(message "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "\\\\n$" "" message "${message}")
    list(APPEND codes "${code}")
    set(MESSAGE_${code} "${message}" PARENT_SCOPE)
  endforeach()
  if(NOT codes)
    fail("${file}: no rows in ${table_start}; update this test with the table")
  endif()
  set(${codes_out} "${codes}" PARENT_SCOPE)
endfunction()

# Names passed to getenv in the sources under the given directories.
function(environment_names out)
  set(names)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE sources ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h)
    foreach(f IN LISTS sources)
      file(STRINGS ${f} calls REGEX "getenv\\(\"[A-Za-z_0-9]+\"\\)")
      foreach(call IN LISTS calls)
        string(REGEX MATCHALL "getenv\\(\"[A-Za-z_0-9]+\"\\)" found "${call}")
        foreach(one IN LISTS found)
          string(REGEX REPLACE "getenv\\(\"([A-Za-z_0-9]+)\"\\)" "\\1" name "${one}")
          list(APPEND names ${name})
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Every code of `codes` has an EXIT STATUS entry of its own holding its message (a %s stands for
# the file name, one word), and the page lists no other code.
function(check_exit_status page text codes)
  section_lines("${text}" "EXIT STATUS" lines)
  section_entries("${lines}" "(-?[0-9]+)( \\([0-9]+\\))?( |$)" documented)
  foreach(code IN LISTS codes)
    if(NOT code IN_LIST documented)
      fail("${page}: EXIT STATUS has no entry for ${code}")
      continue()
    endif()
    if(NOT MESSAGE_${code} STREQUAL "")
      literal_regex("${MESSAGE_${code}}" wanted)
      string(REPLACE "%s" "[^ ]+" wanted "${wanted}")
      if(NOT ENTRY_${code} MATCHES "${wanted}")
        fail("${page}: the entry for ${code} lacks the message \"${MESSAGE_${code}}\"")
      endif()
    endif()
  endforeach()
  foreach(code IN LISTS documented)
    if(NOT code IN_LIST codes)
      fail("${page}: EXIT STATUS lists ${code}, which the code never returns")
    endif()
  endforeach()
endfunction()

function(check_environment page text)
  environment_names(read_by_tool ${ARGN})
  section_lines("${text}" "ENVIRONMENT" lines)
  section_entries("${lines}" "([A-Z_][A-Z_0-9]*)$" documented)
  list(SORT documented)
  if(NOT documented STREQUAL read_by_tool)
    fail("${page}: ENVIRONMENT documents [${documented}]; the code reads [${read_by_tool}]")
  endif()
endfunction()

# 1. groff, the way man renders a page for a terminal, with every warning turned on.
foreach(page varnix ostrel)
  execute_process(COMMAND ${GROFF} -ww -man -Tutf8 ${SOURCE_DIR}/man/${page}.1
                  OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    fail("${page}.1: groff -ww -man -Tutf8 exit ${rc}, warnings:\n${warnings}")
  endif()
endforeach()

# exit_codes(<header> <prefix> <source> <table_start> <codes_out>): the codes a tool numbers in
# its header as <prefix>_NAME = N, each with the message its table in <source> gives that name.
function(exit_codes header prefix source table_start codes_out)
  read_message_table(${source} "${table_start}" named)
  file(STRINGS ${header} enumerators REGEX "^ *${prefix}_[A-Z_]+ = -?[0-9]+")
  set(codes)
  foreach(line IN LISTS enumerators)
    string(REGEX MATCH "(${prefix}_[A-Z_]+) = (-?[0-9]+)" _ "${line}")
    set(name ${CMAKE_MATCH_1})
    set(code ${CMAKE_MATCH_2})
    list(APPEND codes ${code})
    if(name IN_LIST named)
      set(MESSAGE_${code} "${MESSAGE_${name}}" PARENT_SCOPE)
      list(REMOVE_ITEM named ${name})
    endif()
  endforeach()
  if(named)
    fail("${source} has messages for [${named}], which ${header} does not number")
  endif()
  set(${codes_out} "${codes}" PARENT_SCOPE)
endfunction()

# 2. varnix: the result codes in varnix/stream.h, their messages in varnix/command.cpp.
render_plain(${SOURCE_DIR}/man/varnix.1 varnix_text)
exit_codes(${SOURCE_DIR}/varnix/stream.h VARNIX ${SOURCE_DIR}/varnix/command.cpp
           "outcomes[] = {" varnix_codes)
check_exit_status(varnix.1 "${varnix_text}" "${varnix_codes}")
check_environment(varnix.1 "${varnix_text}" varnix aes platform)

# 3. ostrel: the exit codes in ostrel/command.h, their messages in ostrel/command.cpp.
render_plain(${SOURCE_DIR}/man/ostrel.1 ostrel_text)
exit_codes(${SOURCE_DIR}/ostrel/command.h OSTREL ${SOURCE_DIR}/ostrel/command.cpp
           "exit_messages[] = {" ostrel_codes)
check_exit_status(ostrel.1 "${ostrel_text}" "${ostrel_codes}")
check_environment(ostrel.1 "${ostrel_text}" ostrel cmdline aes platform)

# 4. ostrel: each argument of the usage listing, in both spellings, has an entry under OPTIONS
# whose tag names it with its value name.
section_lines("${ostrel_text}" "OPTIONS" option_lines)
section_entries("${option_lines}" "([-a-z].*)$" option_tags)
foreach(help -H --Help)
  execute_process(COMMAND ${launcher} ${OSTREL} ${help} OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
  if(NOT rc EQUAL 1)
    fail("ostrel ${help}: exit ${rc}, expected 1")
  endif()
  string(REGEX MATCHALL "\n        [^ ][^\n]*" listing "${usage}")
  if(NOT listing)
    fail("ostrel ${help}: no argument listing in\n${usage}")
  endif()
  foreach(line IN LISTS listing)
    string(REGEX MATCH "^\n        ([^ ]+)( [A-Z][A-Za-z]*)?" _ "${line}")
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    literal_regex("${name}" name_regex)
    set(found FALSE)
    foreach(tag IN LISTS option_tags)
      if(tag MATCHES "(^|, )${name_regex}(,| |$)" AND (value STREQUAL "" OR tag MATCHES "${value}$"))
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      fail("ostrel.1: OPTIONS has no entry for \"${name}${value}\" of the usage listing")
    endif()
  endforeach()
endforeach()
