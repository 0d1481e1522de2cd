# Installing, and the release archives CPack makes from the same rules.
#   cmake --install: bin/quorvane-agent[.exe], and the README under share/doc.
#   packages: the Linux .tar.gz holds bin/quorvane-agent and README.md, the
#   Windows .zip holds quorvane-agent.exe and README.md.
include(GNUInstallDirs)
include("${CMAKE_CURRENT_LIST_DIR}/AgentVersion.cmake")  # quorvane_hex_to_bytes

install(TARGETS quorvane-agent RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT agent)
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT agent)

# The archive's own layout, used only by CPack.
if(WIN32)
    set(package_bindir .)
else()
    set(package_bindir "${CMAKE_INSTALL_BINDIR}")
endif()
install(TARGETS quorvane-agent RUNTIME DESTINATION "${package_bindir}"
    COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)

# The version as it may stand in a file name: every byte but letters,
# digits and . _ + - becomes "_". The program keeps the exact text.
quorvane_hex_to_bytes("${QUORVANE_VERSION_HEX}" version_bytes)
set(version_in_file_name "")
foreach(byte IN LISTS version_bytes)
    if((byte GREATER_EQUAL 48 AND byte LESS_EQUAL 57) OR (byte GREATER_EQUAL 65 AND byte LESS_EQUAL 90)
       OR (byte GREATER_EQUAL 97 AND byte LESS_EQUAL 122) OR byte EQUAL 46 OR byte EQUAL 95
       OR byte EQUAL 43 OR byte EQUAL 45)
        string(ASCII ${byte} character)
    else()
        set(character "_")
    endif()
    string(APPEND version_in_file_name "${character}")
endforeach()

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME linux-arm64)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME linux-x86_64)
endif()
set(CPACK_PACKAGE_NAME quorvane-agent)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane Agent command-line program")
set(CPACK_PACKAGE_FILE_NAME "quorvane-agent-${version_in_file_name}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The agent is stripped when it is linked (see BuildFlags.cmake): strip on
# a PE file would stamp it with the time.
set(CPACK_STRIP_FILES OFF)
# Only the archive component, laid out as above.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};archive;/")
include(CPack)
