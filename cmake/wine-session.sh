#!/bin/sh
# Manages the Wine session the Windows tests run in.
#   wine-session.sh create|start|stop WINE64 WINESERVER
# The caller sets WINEPREFIX and the rest of Wine's environment.
#
# Wine's server and its helper processes (services, winedevice, ...) keep
# the standard streams of whatever started them. Started here with
# /dev/null, they cannot hold a test's output pipe open after it ends.
set -eu
action=$1 wine64=$2 wineserver=$3

# Wine (and GnuPG) keep their sockets in /run/user/<uid> once it exists,
# else elsewhere; dnf's librepo makes it, as root, when it is missing. Made
# before the first test, it cannot appear in the middle of a run, where the
# next Wine process would miss the session's server and start another on
# the same prefix (and a gpg its agent). Made as librepo makes it.
uid=$(id -u)
if [ "$uid" -eq 0 ] && [ ! -d "/run/user/$uid" ]; then
    mkdir -p -m 700 "/run/user/$uid"
fi
case $action in
create) # a new prefix, made before any test runs; what Wine says goes to a
    # log beside it, for when it fails
    log=$WINEPREFIX.log
    status=0
    "$wine64" wineboot --init </dev/null >"$log" 2>&1 || status=$?
    "$wineserver" --wait
    if [ "$status" -ne 0 ]; then
        echo "wineboot --init failed with status $status; log: $log" >&2
        exit "$status"
    fi ;;
start) # one server and its helpers for the whole test run; a server that
    # a run stopped before its end left (it lingers 600 s) would refuse it
    "$wineserver" --kill </dev/null >/dev/null 2>&1 || true
    "$wineserver" --persistent=600 </dev/null >/dev/null 2>&1
    "$wine64" wineboot </dev/null >/dev/null 2>&1 ;;
stop)
    "$wineserver" --kill </dev/null >/dev/null 2>&1 || true
    # Without /run/user/<uid>, the server keeps its socket in a
    # wine-XXXXXX folder of its own below TMPDIR, which outlives it. Its
    # folder in there is named after the prefix's device and inode.
    set -- $(stat -c '%D %i' "$WINEPREFIX")
    server=server-$1-$(printf %x "$2")
    for folder in "${TMPDIR:-/tmp}"/wine-*/"$server"; do
        if [ -d "$folder" ] && [ -O "$folder" ]; then
            rm -rf "$folder"
            rmdir "${folder%/*}" 2>/dev/null || true
        fi
    done ;;
*)
    echo "usage: $0 create|start|stop WINE64 WINESERVER" >&2
    exit 2 ;;
esac
