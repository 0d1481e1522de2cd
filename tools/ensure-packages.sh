#!/bin/sh
# Installs the Debian packages that the purposes named on the command line
# need (see tools/packages.list) and that are missing. As root it runs
# apt-get; otherwise it names what to install and fails.
#   ensure-packages.sh test [bench ...]
set -eu
list="$(dirname "$0")/packages.list"
# Every target's packages, for @targets: the last column of targets.txt.
target_packages=$(sed -n 's/^[a-z].*[[:space:]]\([^[:space:]]*\)$/\1/p' "$(dirname "$0")/../targets.txt" |
    tr ',' '\n' | grep -vx -- - | sort -u | tr '\n' ' ')

# What dpkg has, asked once: make release and make publish run this each
# time, and a query a package took a second of the processors.
newline='
'
status="$newline$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null || true)$newline"
installed() {
    case $status in
    *"$newline$1 install ok installed$newline"*) return 0 ;;
    *) return 1 ;;
    esac
}

# Each line of the list for these purposes: "<apt-get options>|<missing packages>".
missing_lines=
for purpose in "$@"; do
    grep -q "^$purpose[ :]" "$list" || { echo "$0: no purpose '$purpose' in $list" >&2; exit 2; }
    lines=$(grep "^$purpose[ :]" "$list")
    while IFS= read -r line; do
        head=${line%%:*}
        options=${head#"$purpose"}
        missing=
        for package in $(printf '%s\n' "${line#*:}" | sed "s|@targets|$target_packages|"); do
            installed "$package" || missing="$missing $package"
        done
        [ -z "$missing" ] || missing_lines="$missing_lines$options|$missing
"
    done <<LINES
$lines
LINES
done
[ -n "$missing_lines" ] || exit 0

all_missing=$(printf '%s' "$missing_lines" | sed 's/^[^|]*|//' | tr '\n' ' ')
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "missing packages: $all_missing; install them with: sudo apt-get install $all_missing" >&2
    exit 1
fi
echo "installing: $all_missing" >&2
export DEBIAN_FRONTEND=noninteractive
# The servers the tests start themselves (nginx, sshd, the registry) are
# not started by their packages here: a policy that refuses every service
# start while this installs, as Debian's policy-rc.d interface has it.
said=$(mktemp)
made_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=yes
fi
trap 'rm -f "$said"; [ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d' EXIT
# Another apt-get or dpkg (the machine's unattended upgrades, say) may hold
# apt's locks: this waits for it, up to lock_wait seconds, and says so.
# apt-get install waits by itself (DPkg::Lock::Timeout, and says it is
# waiting); apt-get update does not, so it is tried again while the lock
# is held.
lock_wait=600
waited=0
until apt-get update -q 2>"$said"; do
    held=$(sed -n 's/^E: \(Could not get lock .*\)/\1/p' "$said" | head -n 1)
    if [ -z "$held" ] || [ "$waited" -ge "$lock_wait" ]; then
        cat "$said" >&2
        [ -z "$held" ] || echo "$0: another apt-get or dpkg held apt's lock for $lock_wait s; run again once it is done" >&2
        exit 1
    fi
    echo "waiting for another apt-get or dpkg to finish: $held" >&2
    sleep 5
    waited=$((waited + 5))
done
cat "$said" >&2
printf '%s' "$missing_lines" | while IFS='|' read -r options packages; do
    # shellcheck disable=SC2086 # one word an option or a package
    apt-get install -y -q -o DPkg::Lock::Timeout=$lock_wait $options $packages </dev/null
done
