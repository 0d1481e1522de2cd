# CPACK_PROJECT_CONFIG_FILE: read by cpack once for each format it makes,
# with CPACK_GENERATOR set to that one format. Archives get the archive
# layout; the Linux packages the system layout under /usr.
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUORVANE_BINARY_DIR};quorvane-agent;archive;/")
elseif(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CPACK_QUORVANE_BINARY_DIR};quorvane-agent;agent;/"
        "${CPACK_QUORVANE_BINARY_DIR};quorvane-agent;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUORVANE_BINARY_DIR};quorvane-agent;agent;/")
endif()
