# SPDX-License-Identifier: MIT
# The Windows zip's README.txt: a short introduction, then both manual pages as plain text, so
# the text a Windows user reads is always the manual's. Rendered without hyphenation or
# justification, so that usage lines and option names stay whole and can be searched for;
# typographic dashes and quotes become their ASCII forms for the same reason. UTF-8, with the
# CR LF line ends Notepad expects.
# Run as: cmake -DGROFF=<groff> -DINTRO=<text> -DOUTPUT=<README.txt> -DPAGES=<page;page> -P <this>
cmake_minimum_required(VERSION 3.25)

file(READ ${INTRO} text)
foreach(page IN LISTS PAGES)
  file(READ ${page} source)
  # Left-aligned, never hyphenated: requests placed right after the title, which resets both.
  string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.na\n.nh\n" source "\n${source}")
  get_filename_component(name ${page} NAME)
  set(flat ${OUTPUT}.${name})
  file(WRITE ${flat} "${source}")
  execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou -rLL=78n ${flat}
                  OUTPUT_VARIABLE rendered RESULT_VARIABLE rc ERROR_VARIABLE errors)
  file(REMOVE ${flat})
  if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "${page}: groff failed (${rc}): ${errors}")
  endif()
  # Hyphen, minus, en and em dash; single and double quotes.
  foreach(pair "‐;-" "−;-" "–;-" "—;--" "‘;'" "’;'" "“;\"" "”;\"")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" rendered "${rendered}")
  endforeach()
  # The blank lines groff leaves at the top and bottom of a page.
  string(REGEX REPLACE "^\n+" "" rendered "${rendered}")
  string(REGEX REPLACE "\n\n\n+" "\n\n" rendered "${rendered}")
  string(APPEND text "\n${rendered}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
