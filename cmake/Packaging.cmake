# Installing, and the release packages CPack makes from the same rules.
#
#   component agent    what `cmake --install` puts in place, and what the
#                      .deb and .rpm install under /usr: bin/quorvane-agent,
#                      its manual page, the README and the copyright file
#   component debian   what only the .deb carries: the changelog lintian
#                      asks for, and lintian's overrides
#   component archive  the .tar.gz and .zip layout: the executable (in bin/
#                      on Linux) and README.md
#
# CPack makes the .tar.gz, .deb and .rpm on Linux and the .zip on Windows;
# WindowsInstaller.cmake makes the .msi. The per-format settings are in
# CPackGenerators.cmake.
include(GNUInstallDirs)
include("${CMAKE_CURRENT_LIST_DIR}/AgentVersion.cmake")  # quorvane_hex_to_bytes
include("${CMAKE_CURRENT_LIST_DIR}/PackageVersions.cmake")

set(packaging "${PROJECT_SOURCE_DIR}/packaging")
set(generated "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${generated}")

install(TARGETS quorvane-agent RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT agent)
install(FILES README.md "${packaging}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
    COMPONENT agent)

# The archive's own layout, used only by CPack.
if(WIN32)
    set(package_bindir .)
else()
    set(package_bindir "${CMAKE_INSTALL_BINDIR}")
endif()
install(TARGETS quorvane-agent RUNTIME DESTINATION "${package_bindir}"
    COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)

quorvane_version_in_file_name("${QUORVANE_VERSION_HEX}" version_in_file_name)

include("${CMAKE_CURRENT_LIST_DIR}/PackageIdentity.cmake")
set(CPACK_PACKAGE_VERSION "${version_in_file_name}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The agent is stripped when it is linked (see BuildFlags.cmake): strip on
# a PE file would stamp it with the time.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackGenerators.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/CPackFileTimes.cmake")
# Folders get the same modes whatever the umask of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_QUORVANE_BINARY_DIR "${PROJECT_BINARY_DIR}")

# One line for each package this version gets none of, for make release.
set(skipped_file "${PROJECT_BINARY_DIR}/packages-skipped.txt")
set(skipped "")

# Names and architectures from the target's row of targets.txt.
set(CPACK_SYSTEM_NAME "${QUORVANE_TARGET_NAME}")
set(CPACK_PACKAGE_FILE_NAME "quorvane-agent-${version_in_file_name}-${CPACK_SYSTEM_NAME}")

# What make release adds after CPack: the installers of the target, if it
# has any (the .msi on Windows), in <build>/installer/.
add_custom_target(installers)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    include("${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake")
    if(TARGET windows_installer)
        add_dependencies(installers windows_installer)
    endif()
    file(WRITE "${skipped_file}" "${skipped}")
    include(CPack)
    return()
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QUORVANE_TARGET_DEB}")
set(CPACK_RPM_PACKAGE_ARCHITECTURE "${QUORVANE_TARGET_RPM}")
set(CPACK_GENERATOR TGZ)

# quorvane_gzip(<target> <input> <output>): <output> is <input> compressed
# as both package formats expect: gzip -9, no name or time in the header.
function(quorvane_gzip target input output)
    add_custom_command(OUTPUT "${output}"
        COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh "${input}" "${output}"
        DEPENDS "${input}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()

quorvane_gzip(quorvane_manual_page "${packaging}/quorvane-agent.1" "${generated}/quorvane-agent.1.gz")
install(FILES "${generated}/quorvane-agent.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT agent)

quorvane_linux_package_version("${QUORVANE_VERSION_HEX}" package_version reason)
if(package_version STREQUAL "")
    foreach(format .deb .rpm)
        string(APPEND skipped "no ${format} for ${CPACK_SYSTEM_NAME}: the version ${reason}\n")
    endforeach()
    file(WRITE "${skipped_file}" "${skipped}")
    include(CPack)
    return()
endif()
list(APPEND CPACK_GENERATOR DEB RPM)

# The changelogs: make release writes them from CHANGELOG.md into
# QUORVANE_CHANGELOG_DIR (debian, rpm). A build that is no release says so
# in an entry of its own, dated when it is configured.
set(QUORVANE_CHANGELOG_DIR "" CACHE PATH "Folder of the packages' changelogs (make release)")
if(QUORVANE_CHANGELOG_DIR)
    set(debian_changelog "${QUORVANE_CHANGELOG_DIR}/debian")
    set(rpm_changelog "${QUORVANE_CHANGELOG_DIR}/rpm")
else()
    set(debian_changelog "${generated}/changelog")
    set(rpm_changelog "${generated}/rpm-changelog")
    string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH if set
    string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)
    file(CONFIGURE OUTPUT "${debian_changelog}" CONTENT "quorvane-agent (${package_version}) stable; urgency=medium

  * A build from a work tree, not a release.

 -- ${CPACK_PACKAGE_CONTACT}  ${debian_date}
")
    file(CONFIGURE OUTPUT "${rpm_changelog}" CONTENT "* ${rpm_date} ${CPACK_PACKAGE_CONTACT} - ${package_version}-1
- A build from a work tree, not a release.
")
endif()

# Debian: the changelog lintian asks of every package.
set(CPACK_DEBIAN_PACKAGE_VERSION "${package_version}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)  # static: it depends on nothing
quorvane_gzip(quorvane_debian_changelog "${debian_changelog}" "${generated}/changelog.gz")
install(FILES "${generated}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
    COMPONENT debian EXCLUDE_FROM_ALL)
# What lintian takes the agent for depends on how it is linked.
if(QUORVANE_TARGET_PIE STREQUAL "yes")
    set(lintian_overrides "${packaging}/debian/lintian-overrides-static-pie")
else()
    set(lintian_overrides "${packaging}/debian/lintian-overrides-static")
endif()
install(FILES "${lintian_overrides}" DESTINATION share/lintian/overrides
    RENAME quorvane-agent COMPONENT debian EXCLUDE_FROM_ALL)

# RPM.
set(CPACK_RPM_PACKAGE_VERSION "${package_version}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE Proprietary)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)  # static: it requires and provides nothing
set(CPACK_RPM_CHANGELOG_FILE "${rpm_changelog}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Directories every system has are not the package's own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${CPACK_PACKAGE_CONTACT}"
    # The executable is stripped when it is linked and the manual page is
    # compressed already; the build machine's strip cannot read AArch64.
    "%define __os_install_post %{nil}"
    "%define debug_package %{nil}"
    # No /usr/lib/.build-id links: nothing else of the build is shipped.
    "%define _build_id_links none"
    # The same package from any machine at any time: the build time and
    # the files' times are SOURCE_DATE_EPOCH's, the host a fixed name.
    "%define _buildhost reproducible"
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1")
list(JOIN CPACK_RPM_SPEC_MORE_DEFINE "\n" CPACK_RPM_SPEC_MORE_DEFINE)

file(WRITE "${skipped_file}" "${skipped}")
include(CPack)
