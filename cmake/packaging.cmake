# What "cmake --install" puts where, and the packages CPack makes of it:
#   windows preset:  cpack -G ZIP  ->  kespatch-<version>-windows.zip: kespatch.exe and the
#                    players' README.txt, to unpack into the game folder (scripts/release
#                    makes the same zip from "cmake --install", signed if asked)
#   linux preset:    cpack -G DEB  ->  kespatch-server_<version>_<arch>.deb: kespatch-server
#                    and kespack, the systemd unit and its settings file
# Tests, benchmarks and the stand-in game client are never installed.

set(KES_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME kespatch)
set(CPACK_PACKAGE_VENDOR "Kestravo")
set(CPACK_PACKAGE_CONTACT "Kestravo patch team <patch@kestravo.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One flat folder: kespatch.exe lives in the game folder, beside kesexe.exe.
  if(TARGET kespatch)
    install(TARGETS kespatch RUNTIME DESTINATION .)
  endif()
  # The players' README: UTF-8 with a byte order mark and CRLF line ends, which every
  # Windows editor shows right.
  configure_file(${KES_PACKAGING_DIR}/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kespatch-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  foreach(program kespatch-server kespack)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  install(FILES ${KES_PACKAGING_DIR}/kespatch-server.service DESTINATION lib/systemd/system)
  # The documents keep the layout of the source tree, so the README's links still work.
  set(kes_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/kespatch-server)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kes_doc})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${kes_doc}/docs
          FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
  install(FILES ${KES_PACKAGING_DIR}/haproxy-kespatch.cfg DESTINATION ${kes_doc}/packaging)
  # The settings file belongs in /etc when the prefix is /usr (the Debian package), and in
  # PREFIX/etc otherwise, so "cmake --install --prefix DIR" writes nothing outside DIR.
  # Decided when installing, since CPack installs with a prefix of its own.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(kes_etc /etc)
    else()
      set(kes_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${kes_etc}/default\" TYPE FILE RENAME kespatch-server
         FILES \"${KES_PACKAGING_DIR}/kespatch-server.default\")
  ")

  set(CPACK_GENERATOR DEB)
  # CPack installs into its staging folder with DESTDIR, so the prefix it installs with is
  # /usr itself and the settings file lands in /etc.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME kespatch-server)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Kestravo patch server and package tool\nkespatch-server serves the patches of a patch root to Kestravo patch clients;\nkespack builds, checks and publishes the patch packages. The systemd unit runs\nthe server as a user of its own, with the patch root read-only to it.")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestravo.invalid/patch")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${KES_PACKAGING_DIR}/debian/conffiles;${KES_PACKAGING_DIR}/debian/postinst;${KES_PACKAGING_DIR}/debian/prerm;${KES_PACKAGING_DIR}/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
