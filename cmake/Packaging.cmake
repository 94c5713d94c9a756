# SPDX-License-Identifier: Apache-2.0
# What an install puts on a Linux desktop besides the executable: the launcher entry, the XDG
# autostart entry and the systemd user unit (either starts Quildo at login), the icon, the man page
# and the AppStream metainfo. The entries name the installed executable by its full path, since a
# session's PATH need not hold the prefix's bin folder.
if(BUILD_TESTING)
  # Every source file carries its licence line (scripts/spdx.sh adds it).
  add_test(NAME spdx_headers COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/spdx.sh --check)
  set_tests_properties(spdx_headers PROPERTIES SKIP_RETURN_CODE 77)
endif()
if(WIN32 OR APPLE)
  return()
endif()

set(QUILDO_APP_ID "com.vantrel.Quildo")
set(QUILDO_INSTALLED_EXE "${CMAKE_INSTALL_FULL_BINDIR}/quildo")
set(_packaging_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/linux/launcher.desktop.in ${_packaging_out}/applications/${QUILDO_APP_ID}.desktop @ONLY)
configure_file(packaging/linux/autostart.desktop.in ${_packaging_out}/autostart/${QUILDO_APP_ID}.desktop @ONLY)
configure_file(packaging/linux/quildo.service.in ${_packaging_out}/quildo.service @ONLY)
configure_file(packaging/linux/${QUILDO_APP_ID}.metainfo.xml.in ${_packaging_out}/${QUILDO_APP_ID}.metainfo.xml @ONLY)

install(FILES ${_packaging_out}/applications/${QUILDO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Under the prefix, so that `cmake --install --prefix` and DESTDIR keep the whole install in one
# tree; a /usr install puts the autostart entry in /etc, where the desktops look for it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_autostart_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
else()
  set(_autostart_dir ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart)
endif()
install(FILES ${_packaging_out}/autostart/${QUILDO_APP_ID}.desktop DESTINATION ${_autostart_dir})
install(FILES ${_packaging_out}/quildo.service DESTINATION lib/systemd/user)
install(FILES ${_packaging_out}/${QUILDO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES media/images/icons/quildo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
install(FILES packaging/linux/quildo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(BUILD_TESTING)
  # The installed entries as the desktop's own validators read them (skipped, saying why, when
  # desktop-file-utils or appstream is not installed).
  add_test(NAME packaging_validate
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/validate.sh ${_packaging_out}/applications/${QUILDO_APP_ID}.desktop
                   ${_packaging_out}/autostart/${QUILDO_APP_ID}.desktop ${_packaging_out}/${QUILDO_APP_ID}.metainfo.xml
                   ${PROJECT_SOURCE_DIR}/packaging/linux/quildo.1)
  set_tests_properties(packaging_validate PROPERTIES SKIP_RETURN_CODE 77)
endif()

if(BUILD_TESTING AND NOT QUILDO_SANITIZE)
  # A Release build with deployment settings of its own, installed into a DESTDIR, moved and
  # started. Its build tree sits beside this one, as deep, so that ccache serves it this build's
  # objects; it is kept, so a rerun only rebuilds what the throw-away key changes.
  add_test(NAME packaging_relocated_install
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/relocated_install.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}-deploy-test)
  set_tests_properties(packaging_relocated_install PROPERTIES RESOURCE_LOCK quildo_port_9404 TIMEOUT 1800)
endif()
