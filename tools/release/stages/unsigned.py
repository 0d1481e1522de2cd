"""What is unsigned, said on one line."""


def run(release):
    signer, unsigned = release.signer, []
    if not signer.ssh_key:
        unsigned.append("SHA256SUMS (no SIGNING_KEY given)")
    if not signer.authenticode:
        unsigned.append("the Windows files (no AUTHENTICODE_KEY or AUTHENTICODE_PKCS12 given)")
    elif not signer.timestamp_url:
        unsigned.append("no time stamp on the Windows signatures (no TIMESTAMP_URL given)")
    if not signer.openpgp:
        unsigned.append("the .rpm files and no APT or YUM repositories (no OPENPGP_KEY given)")
    if unsigned:
        release.say("unsigned: " + ", ".join(unsigned))
