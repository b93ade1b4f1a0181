# A Debian package of what `cmake --install` installs: `cpack -G DEB` in a build folder. Its
# dependencies are read off the programs' shared libraries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME "bmpdpi")
set(CPACK_PACKAGE_VENDOR "The bmpdpi developers")
# The maintainer, revision and version come from data/CMakeLists.txt, which writes the package's
# changelog with them.
set(CPACK_PACKAGE_CONTACT "${BMPDPI_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BMPDPI_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${BMPDPI_DEBIAN_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show and set the resolution that bitmaps record")
# Lines of at most 80 characters, as Debian's package tools show them (lintian checks it).
set(CPACK_PACKAGE_DESCRIPTION
    "A window that opens a Windows bitmap, shows the horizontal resolution in\n"
    "dots per inch that it records, sets both resolutions to 72 dpi and saves the\n"
    "picture under a new name, and the command bmpdpi-cli, which does the same\n"
    "for many files at the speed of a file copy. Only the resolution fields\n"
    "change: every other byte of the file stays as it was.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's programs without their symbols, as Debian's policy wants; `cmake --install --strip`
# does the same for an install.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BMPDPI_PROJECT_URL}")
# The window needs one of Qt's window system plugins (xcb, Wayland), which dpkg-shlibdeps cannot
# see: Qt loads them at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
include(CPack)
