#!/bin/sh
# Installs the Debian packages that the purposes named on the command line
# need (see tools/packages.list) and that are missing. As root it runs
# apt-get; otherwise it names what to install and fails.
#   ensure-packages.sh test [bench ...]
set -eu
list="$(dirname "$0")/packages.list"
wanted=
for purpose in "$@"; do
    line=$(grep "^$purpose:" "$list") || { echo "$0: no purpose '$purpose' in $list" >&2; exit 2; }
    wanted="$wanted ${line#*:}"
done

missing=
for package in $wanted; do
    case " $missing " in *" $package "*) continue ;; esac
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "missing packages:$missing; install them with: sudo apt-get install$missing" >&2
    exit 1
fi
echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086 # one word a package
apt-get install -y -q $missing
