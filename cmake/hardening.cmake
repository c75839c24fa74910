# The program is built with the protections that Debian builds its own
# packages with (what dpkg-buildflags gives with hardening=+all), whatever
# flags the build was configured with: stack protector, checked string and
# memory functions, a position-independent executable, and relocations made
# read-only once the program is loaded.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

function(merlox_harden)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR WIN32 OR APPLE)
        return()
    endif()
    foreach(target ${ARGN})
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        target_compile_options(${target} PRIVATE -fstack-protector-strong -Wformat -Werror=format-security)
        # The checked functions need the optimiser; a Debug build has none.
        target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
        endif()
    endforeach()
endfunction()
