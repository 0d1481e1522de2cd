# What every package says of itself: name, vendor, maintainer, home page
# and description. Packaging.cmake, and the changelogs make release writes
# (LinuxPackageVersions.cmake), take them from here.
set(CPACK_PACKAGE_NAME quorvane-agent)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane Agent maintainers <agent@quorvane.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quorvane.example/agent")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane Agent command-line program")
set(CPACK_PACKAGE_DESCRIPTION "The command-line program of the Quorvane agent. It prints one line,
its version banner, and exits with status 0. It takes no options, ignores
its arguments and needs no shared library.")
