# Installation and the Debian package (cpack -G DEB in the build folder): the executable in
# bin, the desktop entry and the scalable icon. An installed program cannot write beside
# itself, so it keeps its data in the user's XDG data folder.
include(GNUInstallDirs)
install(TARGETS tessaline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tessaline.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/web/logo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tessaline.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaline")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessaline 青梭: single-user operations workbench in the browser")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessaline maintainers <maintainers@tessaline.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Library dependencies come from dpkg-shlibdeps; the browser opener and the tray library are
# used when present (the tray library is loaded at run time, not linked).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libayatana-appindicator3-1")
# The package ships the stripped program; a build with debug information (RelWithDebInfo,
# Debug) puts that into a package of its own, tessaline-dbgsym, found by build id.
set(CPACK_STRIP_FILES ON)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
endif()
include(CPack)
