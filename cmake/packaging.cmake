# Installation (cmake --install) and the Debian package (cpack -G DEB, scripts/package.sh).
include(GNUInstallDirs)

install(TARGETS software_upgrade publish_release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# serve.sh finds its configuration template beside itself.
install(DIRECTORY tools/release-host/ USE_SOURCE_PERMISSIONS
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/release-host)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, at the same relative place.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(PACKAGE_MAINTAINER "software_upgrade developers <software-upgrade@localhost>" CACHE STRING
    "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME software-upgrade)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Headless software-update agent started by a desktop client, with release publishing tools")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Dependencies are read off the binaries by dpkg-shlibdeps (package dpkg-dev), so they
# follow the Qt version and the libraries linked, with no list to keep by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no binary links: the trust store that https peers are verified against, and the
# web server that only tools/release-host/serve.sh runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light | nginx")
include(CPack)
