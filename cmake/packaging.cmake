# What the program brings to a freedesktop.org desktop besides itself, and a
# Debian package of it all: `cpack -G DEB` in the build folder.
# tools/package-check.sh holds the package to what Debian's lintian, the
# AppStream validator and desktop-file-validate ask.
set(MERLOX_APPSTREAM_ID example.merlox.merloxcloud)

if(UNIX AND NOT APPLE)
    # Desktop menu entry, icons and the software centres' entry, where
    # freedesktop.org desktops look.
    install(FILES merloxcloud.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    foreach(size 16 32 48 64 128 256)
        install(FILES images/merloxcloud-${size}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME merloxcloud.png)
    endforeach()
    install(FILES images/merloxcloud.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES packaging/${MERLOX_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # The manual page and the change log go compressed as Debian has them:
    # the most compression, and no name or time stamp in the header, so that
    # the same sources give the same package.
    find_program(MERLOX_GZIP gzip REQUIRED)
    set(compressed)
    foreach(file merloxcloud.1 changelog)
        set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${file})
        add_custom_command(OUTPUT ${out}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${file} ${out}
            COMMAND ${MERLOX_GZIP} -9nf ${out}
            DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${file}
            VERBATIM)
        list(APPEND compressed ${out}.gz)
    endforeach()
    add_custom_target(merloxdocs ALL DEPENDS ${compressed})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/merloxcloud.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz packaging/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME merloxcloud)
set(CPACK_PACKAGE_VENDOR "MERLOX")
set(CPACK_PACKAGE_CONTACT "MERLOX <support@merlox.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge from a venue's MERLOX scoring server to the results web site")
# The lines of the long description are Debian's: at most 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Hears the announcements of the tournament's MERLOX scoring server on the\n"
    "venue's network and, while the operator's switch is on, stays connected to\n"
    "it, sending every ranking, position and match document at once to the\n"
    "results web site under the operator's account (documents the site has not\n"
    "taken yet wait on disk until it answers again). The operator also names\n"
    "and dates the event, and shows or hides it on the site.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://merlox.example/")
# Shared libraries are found by dpkg-shlibdeps; what is loaded at run time
# (QML modules, the Secret Service client library) is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build keeps its debugging information; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml-module-qtquick2, qml-module-qtquick-window2, qml-module-qtquick-controls2, qml-module-qtquick-templates2, libsecret-1-0")
include(CPack)
