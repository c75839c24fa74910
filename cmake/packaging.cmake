# A Debian package of the program: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME merloxcloud)
set(CPACK_PACKAGE_VENDOR "MERLOX")
set(CPACK_PACKAGE_CONTACT "MERLOX <support@merlox.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge from a venue's MERLOX scoring server to the results web site")
set(CPACK_PACKAGE_DESCRIPTION
    "Hears the scoring server's announcements on the local network, connects to it on request, and publishes every ranking, position and match document it sends to the results web site under the operator's account.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://merlox.example/")
# Shared libraries are found by dpkg-shlibdeps; what is loaded at run time
# (QML modules, the Secret Service client library) is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml-module-qtquick2, qml-module-qtquick-window2, qml-module-qtquick-controls2, qml-module-qtquick-templates2, libsecret-1-0")
include(CPack)
