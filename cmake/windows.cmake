# The Windows program's folder, as the installer lays it out: the program,
# the DLLs it links, the Qt plugins and QML imports it loads (and no others),
# and a qt.conf that points Qt at them. `cmake --install <build> --prefix
# <stage>` writes it; tools/windows/build.sh hands the stage to makensis.
#
# MERLOX_WIN64_PREFIX is set by the toolchain file of tools/windows/toolchain.sh.

if(NOT MERLOX_WIN64_PREFIX)
    message(FATAL_ERROR "Build for Windows with the toolchain file of tools/windows/toolchain.sh")
endif()
set(MERLOX_QT_PREFIX ${MERLOX_WIN64_PREFIX}/qt)

# The mingw-w64 runtime the compiler's output needs.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE MERLOX_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
    OUTPUT_VARIABLE MERLOX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(MERLOX_LIBWINPTHREAD libwinpthread-1.dll
    PATHS /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH REQUIRED)
get_filename_component(MERLOX_GCC_RUNTIME_DIR ${MERLOX_LIBSTDCXX} DIRECTORY)
get_filename_component(MERLOX_WINPTHREAD_DIR ${MERLOX_LIBWINPTHREAD} DIRECTORY)

# Where a program of the build tree finds its DLLs under Wine (the tests).
set(MERLOX_WINE_DLL_PATH
    ${MERLOX_QT_PREFIX}/bin ${MERLOX_WIN64_PREFIX}/bin ${MERLOX_GCC_RUNTIME_DIR} ${MERLOX_WINPTHREAD_DIR})

install(TARGETS merloxcloud RUNTIME DESTINATION .)
install(FILES ${MERLOX_LIBSTDCXX} ${MERLOX_LIBGCC} ${MERLOX_LIBWINPTHREAD}
    ${MERLOX_WIN64_PREFIX}/bin/libcurl-4.dll DESTINATION .)
foreach(module Core Gui Network Qml QmlModels QmlWorkerScript Quick QuickControls2 QuickTemplates2)
    install(FILES ${MERLOX_QT_PREFIX}/bin/Qt5${module}.dll DESTINATION .)
endforeach()
install(FILES ${MERLOX_QT_PREFIX}/plugins/platforms/qwindows.dll DESTINATION plugins/platforms)

# The imports the window's documents load, and what those import in turn.
set(MERLOX_QML_IMPORTS
    QtQml
    QtQml/Models.2
    QtQml/WorkerScript.2
    QtQuick.2
    QtQuick/Window.2
    QtQuick/Templates.2
    QtQuick/Controls.2)
foreach(import ${MERLOX_QML_IMPORTS})
    install(DIRECTORY ${MERLOX_QT_PREFIX}/qml/${import}/ DESTINATION qml/${import}
        FILES_MATCHING PATTERN "*.dll" PATTERN "qmldir" PATTERN "*.qml" PATTERN "*.qmlc" PATTERN "*.js"
        PATTERN "*.png"
        # Only the Material style: the others are never loaded.
        PATTERN "designer" EXCLUDE PATTERN "*.qmltypes" EXCLUDE
        PATTERN "Fusion" EXCLUDE PATTERN "Imagine" EXCLUDE PATTERN "Universal" EXCLUDE)
endforeach()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qt.conf "[Paths]\nPrefix = .\nPlugins = plugins\nQml2Imports = qml\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qt.conf DESTINATION .)
