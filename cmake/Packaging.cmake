# A Debian package of what `cmake --install` installs: `cpack -G DEB` in a build folder. Its
# dependencies are read off the programs' shared libraries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME "bmpdpi")
set(CPACK_PACKAGE_VENDOR "The bmpdpi developers")
set(CPACK_PACKAGE_CONTACT "The bmpdpi developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show and set the resolution that bitmaps record")
set(CPACK_PACKAGE_DESCRIPTION
    "A window that opens a Windows bitmap, shows the horizontal resolution in dots per inch that\n"
    "it records, sets both resolutions to 72 dpi and saves the picture under a new name, and the\n"
    "command bmpdpi-cli, which does the same for many files at the speed of a file copy. Only the\n"
    "resolution fields change: every other byte of the file stays as it was.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BMPDPI_PROJECT_URL}")
# The window needs one of Qt's window system plugins (xcb, Wayland), which dpkg-shlibdeps cannot
# see: Qt loads them at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
include(CPack)
