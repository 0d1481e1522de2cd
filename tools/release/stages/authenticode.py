"""Authenticode: the Windows executable before it is packed, so that the
.zip and the .msi carry the signed file; then the .msi itself. (The
rebuild of make verify-release takes the download's signed executable
instead: see signer.Adopter.)"""


def executables(release):
    for build in release.builds:
        if build.row.is_windows:
            release.signer.sign_executable(build.executable, build.row, release.time)


def installers(release):
    for msi in release.of_kind("msi"):
        release.signer.sign_installer(msi.path, release.time)
