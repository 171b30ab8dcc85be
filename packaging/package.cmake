# What an installation holds beyond the programs and the argument library (whose rules live
# with their targets): the manual pages and the bash completion; and the Debian package that
# cpack builds from the whole installation.

install(FILES ${PROJECT_SOURCE_DIR}/man/varnix.1 ${PROJECT_SOURCE_DIR}/man/ostrel.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# One file serves both tools; bash-completion loads completions by command name, so it goes in
# under each name.
foreach(tool varnix ostrel)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/varnix_ostrel.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${tool})
endforeach()

# --- the .deb: cpack -G DEB --config <build>/CPackConfig.cmake ---
set(CPACK_PACKAGE_NAME varnix-ostrel)
set(CPACK_PACKAGE_VENDOR "varnix and Ostrel developers")
set(CPACK_PACKAGE_CONTACT
    "Seed 63bc46a3 maintainers <maintainers@users.noreply.c-seed-63bc46a3.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "AES file encryption: varnix into a new file, ostrel in place")
# The long part; cpack puts the summary in front and indents the lines as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "varnix encrypts one file into a new one with AES-128, -192 or -256 in CBC mode
with ciphertext stealing behind a random IV, and decrypts it back. ostrel
encrypts or decrypts an existing file in place with AES-256, block by block,
keeping its name and length.

Neither tool checks integrity: a wrong key gives wrong bytes without notice.

The package also holds the command-line argument library that ostrel is built
on: a static library, its headers, a CMake package and a pkg-config file.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The run-time dependencies come from the binaries themselves where the tool for it exists.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
