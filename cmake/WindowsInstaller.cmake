# The Windows Installer package, quorvane-agent-<version>-windows-x86_64.msi,
# made by the target `windows_installer` into <build>/installer/ with wixl
# and msibuild (Debian's wixl and msitools). A per-machine, 64-bit install
# into Program Files\Quorvane\Agent, whose folder goes on the system PATH.
#
# Needs version_in_file_name and skipped from Packaging.cmake, which
# includes this file.
include("${CMAKE_CURRENT_LIST_DIR}/PackageVersions.cmake")

quorvane_msi_version("${QUORVANE_VERSION_HEX}" MSI_VERSION reason)
if(MSI_VERSION STREQUAL "")
    string(APPEND skipped "no .msi for windows-x86_64: the version ${reason}\n")
    return()
endif()

find_program(QUORVANE_WIXL wixl)
find_program(QUORVANE_MSIBUILD msibuild)
find_program(QUORVANE_FAKETIME faketime)
if(NOT QUORVANE_WIXL OR NOT QUORVANE_MSIBUILD OR NOT QUORVANE_FAKETIME)
    add_custom_target(windows_installer
        COMMAND "${CMAKE_COMMAND}" -E echo "wixl, msibuild or faketime is missing: install wixl, msitools and faketime"
        COMMAND "${CMAKE_COMMAND}" -E false)
    return()
endif()

# The release's time (make release sets it), else the time of configuring:
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP release_time "%s" UTC)
# faketime's plain timestamp starts a clock that runs on from it, and from
# the real clock's fraction of a second: a package written a moment late
# would record the next second. This form stops the clock there.
set(configure_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${release_time}")
string(TIMESTAMP frozen_time "%Y-%m-%d %H:%M:%S" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${configure_epoch}")
set(at_release_time env TZ=UTC "${QUORVANE_FAKETIME}" -f "${frozen_time}")

# The same for every version: what makes a newer install replace an older.
set(MSI_UPGRADE_CODE 6f1d3c1e-8a43-4e5c-9a7b-0c2f4d9e5a17)
# One product code for each version text, so that rebuilding a release
# gives the same package and every version is a product of its own.
string(UUID MSI_PRODUCT_CODE NAMESPACE "${MSI_UPGRADE_CODE}" NAME "${QUORVANE_VERSION_HEX}" TYPE SHA1)

set(installer_dir "${PROJECT_BINARY_DIR}/installer")
set(source "${installer_dir}/quorvane-agent.wxs")
set(msi "${installer_dir}/quorvane-agent-${version_in_file_name}-windows-x86_64.msi")
configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/quorvane-agent.wxs.in" "${source}" @ONLY)

# What wixl 0.101 cannot say, said in the tables it wrote:
# - the PATH entry: a row of the Environment table ("=-*": set at install,
#   removed at uninstall, for the whole system; "[~];" appends to what is
#   there; $<SEMICOLON>, since a ";" would split the CMake list) and the
#   two standard actions that apply it;
# - a build of the same version replaces an installed one (WiX's
#   AllowSameVersionUpgrades): 1.2.3-rc.1 and 1.2.3 are both MSI 1.2.3.
#   Attributes 513: migrate features, and VersionMax is inclusive; a key
#   column, so the row is replaced rather than updated.
string(TOUPPER "{${MSI_UPGRADE_CODE}}" upgrade_code)
set(msi_queries
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${MSI_VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('AgentFolderOnPath', '=-*PATH', '[~]$<SEMICOLON>[INSTALLDIR]', 'AgentExecutable')"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
set(query_arguments "")
foreach(query IN LISTS msi_queries)
    list(APPEND query_arguments -q "${query}")
endforeach()

# wixl writes the time it runs and the packed files' times into the
# package: under a clock stopped at the release's time, and from a copy of
# the executable with that time, both are the release's.
set(packed "${installer_dir}/files")
file(MAKE_DIRECTORY "${packed}")
add_custom_command(OUTPUT "${msi}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${packed}"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quorvane-agent>" "${packed}/quorvane-agent.exe"
    COMMAND touch -d "@${release_time}" "${packed}/quorvane-agent.exe"
    # wixl takes the files it packs from the working folder.
    COMMAND ${at_release_time} "${QUORVANE_WIXL}" -a x64 -o "${msi}" "${source}"
    COMMAND ${at_release_time} "${QUORVANE_MSIBUILD}" "${msi}" ${query_arguments}
    COMMAND "${CMAKE_COMMAND}" -DMSI=${msi} -DEXECUTABLE=${packed}/quorvane-agent.exe
            -DSOURCE=${source} -DMSIBUILD=${QUORVANE_MSIBUILD} "-DSUBJECT=Quorvane Agent ${MSI_VERSION}"
            -DUPGRADE_CODE=${MSI_UPGRADE_CODE} -DFAKETIME=${QUORVANE_FAKETIME} "-DTIME=${frozen_time}"
            -P "${CMAKE_CURRENT_LIST_DIR}/WindowsInstallerStamp.cmake"
    DEPENDS quorvane-agent "${source}" "${CMAKE_CURRENT_LIST_DIR}/WindowsInstallerStamp.cmake"
    WORKING_DIRECTORY "${packed}"
    COMMENT "Making the Windows Installer package"
    VERBATIM)
add_custom_target(windows_installer DEPENDS "${msi}")
