# SPDX-License-Identifier: MIT
# NEWS.md and the Debian changelog tell of the same releases: the same versions in the same
# order, each under the same date, the newest being the project's version. So a release cannot
# ship with notes for the user that the packages lack, or the other way round.
# Run as: cmake -DSOURCE_DIR=<repository> -DVERSION=<project version> -P <this>
cmake_minimum_required(VERSION 3.25)

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# NEWS.md: one heading "## <version> (<yyyy-mm-dd>)" a release.
file(STRINGS ${SOURCE_DIR}/NEWS.md headings REGEX "^## ")
set(news)
foreach(line IN LISTS headings)
  if(NOT line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    message(SEND_ERROR "NEWS.md: a release heading is not \"## <version> (<yyyy-mm-dd>)\": [${line}]")
    continue()
  endif()
  list(APPEND news "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
endforeach()

# The changelog: an entry's first line names the version, its trailer line the date.
file(STRINGS ${SOURCE_DIR}/packaging/changelog lines)
set(debian)
set(version "")
foreach(line IN LISTS lines)
  if(line MATCHES "^varnix-ostrel \\(([^)]+)\\) ")
    if(NOT version STREQUAL "")
      message(SEND_ERROR "packaging/changelog: the entry of ${version} has no trailer line")
    endif()
    set(version "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_3})
    list(FIND months "${CMAKE_MATCH_2}" month)
    if(version STREQUAL "" OR month EQUAL -1)
      message(SEND_ERROR "packaging/changelog: a trailer line out of place: [${line}]")
      continue()
    endif()
    math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
    if(month LESS 10)
      set(month 0${month})
    endif()
    list(APPEND debian "${version} ${year}-${month}-${day}")
    set(version "")
  endif()
endforeach()

if(NOT news)
  message(SEND_ERROR "NEWS.md names no release")
endif()
if(NOT news STREQUAL debian)
  message(SEND_ERROR "NEWS.md and packaging/changelog differ in their releases:\n"
          "  NEWS.md:             ${news}\n  packaging/changelog: ${debian}")
endif()
list(GET news 0 newest)
if(NOT newest MATCHES "^${VERSION} ")
  message(SEND_ERROR "the newest release of NEWS.md is [${newest}], not the project's ${VERSION}")
endif()
