#!/bin/sh
# make fuzz: runs each fuzz target of the fuzz preset for FUZZ_SECONDS
# (default 300), from its seed corpus in src/text/corpus/<target>. New
# inputs go to build/fuzz/corpus/<target>; an input that fails, to
# build/fuzz/artifacts/, and that run fails. Copy such an input into the
# unit tests as a case of its own.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-300}
case $seconds in
'' | *[!0-9]*) echo "make fuzz: FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac
status=0
for fuzzer in build/fuzz/src/*_fuzz; do
    name=$(basename "$fuzzer")
    mkdir -p "build/fuzz/corpus/$name" build/fuzz/artifacts
    echo "fuzzing $name for $seconds s" >&2
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/ \
        "build/fuzz/corpus/$name" "src/text/corpus/$name" || status=1
done
exit $status
