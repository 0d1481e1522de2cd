"""The .rpm files' OpenPGP signatures, so that dnf's gpgcheck holds. (The
rebuild of make verify-release takes the download's signed .rpm files
instead: see signer.Adopter.)"""


def run(release):
    for rpm in release.of_kind("rpm"):
        release.signer.sign_rpm(rpm.path, release.time)
