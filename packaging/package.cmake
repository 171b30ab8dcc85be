# SPDX-License-Identifier: MIT
# What an installation holds beyond the programs and the argument library (whose rules live with
# their targets), and the packages cpack builds from it: on Linux two .deb files, the tools and
# the library's -dev package; on Windows one zip with both programs.
#
# Install components: `tools` (the programs, manual pages, shell completion), `dev` (the argument
# library) and `license` (the licence of a plain installation; each package carries it in the
# form its system expects instead).

# The one place the packager names themselves; the default is no one's real address.
set(PACKAGE_MAINTAINER "The varnix and ostrel authors <authors@varnix-ostrel.invalid>"
    CACHE STRING "Maintainer of the Debian packages, as Name <address>")

set(deb_tools_package varnix-ostrel)
set(deb_dev_package libostrelargs-dev)
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)

if(WIN32)
  # The zip's top folder holds the programs themselves, the licence and how to use them, with
  # the line ends Notepad expects.
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${packaging_dir}/LICENSE.txt @ONLY
                 NEWLINE_STYLE CRLF)
  # How to use them: the manual pages themselves, rendered as text when the build runs.
  find_program(GROFF groff REQUIRED)
  set(pages ${PROJECT_SOURCE_DIR}/man/varnix.1 ${PROJECT_SOURCE_DIR}/man/ostrel.1)
  set(intro ${PROJECT_SOURCE_DIR}/packaging/windows_readme.txt)
  add_custom_command(OUTPUT ${packaging_dir}/README.txt
    COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DINTRO=${intro}
            -DOUTPUT=${packaging_dir}/README.txt "-DPAGES=${pages}"
            -P ${PROJECT_SOURCE_DIR}/packaging/render_readme.cmake
    DEPENDS ${pages} ${intro} ${PROJECT_SOURCE_DIR}/packaging/render_readme.cmake
    COMMENT "Rendering the manual pages into README.txt"
    VERBATIM)
  add_custom_target(windows_readme ALL DEPENDS ${packaging_dir}/README.txt)
  install(FILES ${packaging_dir}/LICENSE.txt ${packaging_dir}/README.txt DESTINATION .
          COMPONENT tools)

  set(CPACK_PACKAGE_NAME ${deb_tools_package})
  set(CPACK_PACKAGE_VENDOR "The varnix and ostrel authors")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL tools)
  # win32 or win64, as the programs inside.
  math(EXPR windows_bits "8 * ${CMAKE_SIZEOF_VOID_P}")
  set(CPACK_ARCHIVE_TOOLS_FILE_NAME ${deb_tools_package}-${PROJECT_VERSION}-win${windows_bits})
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# Manual pages and the Debian changelog go in compressed as Debian wants them: gzip -9, and -n
# so that neither the name nor the time of the build gets into the file.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(source IN ITEMS man/varnix.1 man/ostrel.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${packaging_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${packaging_dir}/${name}
    COMMAND ${GZIP} -9nf ${packaging_dir}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND compressed ${packaging_dir}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${packaging_dir}/varnix.1.gz ${packaging_dir}/ostrel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# Completion for each shell where it looks by the command's name. One bash file serves both
# tools, so it goes in under each name; zsh and fish have a file per tool.
foreach(tool varnix ostrel)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/varnix_ostrel.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${tool} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/_${tool}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/${tool}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tools)
endforeach()

# A stripping installation (cpack, or cmake --install --strip) strips the programs but leaves the
# .comment sections (compiler versions) of every object, and never touches the archive. Strip
# those as Debian's own tools do. These rules run after the targets' own, in declaration order.
set(installed_bin "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
set(installed_lib "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(program \"$<TARGET_FILE_NAME:varnix>\" \"$<TARGET_FILE_NAME:ostrel>\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"${installed_bin}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()" COMPONENT tools)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                          --remove-section=.note --enable-deterministic-archives
                          \"${installed_lib}/$<TARGET_FILE_NAME:cmdline_package>\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT dev)

# --- the .deb files: cpack -G DEB --config <build>/CPackConfig.cmake ---

# The licence in Debian's machine-readable copyright format, made from LICENSE itself: its
# copyright line, then its text as the licence's body (blank lines become " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
if(NOT license_text MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) <year> <holder>\" before its text")
endif()
set(license_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" license_body "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE ${packaging_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: varnix-ostrel

Files: *
Copyright: ${license_holder}
License: Expat
 ${license_body}
")
# Each package names its own documentation folder, so both carry both files.
foreach(package IN ITEMS ${deb_tools_package} ${deb_dev_package})
  if(package STREQUAL deb_tools_package)
    set(component tools)
  else()
    set(component dev)
  endif()
  # Only in a package (a component's installation): a plain one has LICENSE instead.
  install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME ${deb_tools_package})
set(CPACK_PACKAGE_VENDOR "The varnix and ostrel authors")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${deb_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${deb_tools_package})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${deb_dev_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line is the summary; cpack indents the rest as the control file wants.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "AES file encryption: varnix into a new file, ostrel in place
varnix encrypts one file into a new one with AES-128, -192 or -256 in CBC mode
with ciphertext stealing behind a random IV, and decrypts it back. ostrel
encrypts or decrypts an existing file in place with AES-256, block by block,
keeping its name and length.

Neither tool checks integrity: a wrong key gives wrong bytes without notice.

The package holds both programs, their manual pages and their completion for
bash, zsh and fish.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "command-line argument library of varnix and ostrel
The library that ostrel reads its command line with: argument descriptors with
option letters, keywords and positional values, keyword abbreviations, a usage
text laid out from the descriptors, built-in help arguments and prompting on
the terminal for missing arguments. C++17.

The package holds the static library, its headers, a CMake package
(find_package(ostrelargs)) and a pkg-config file (ostrelargs).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The run-time dependencies come from the binaries themselves where the tool for it exists.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
