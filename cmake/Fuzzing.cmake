# quorvane_add_fuzzer(): a libFuzzer target for the fuzz preset, built with
# the sanitizers of QUORVANE_SANITIZERS ("fuzzer,address,undefined"), and
# its tests:
#   fuzz.<name>.corpus  every input of the seed corpus, once
#   fuzz.<name>.short   QUORVANE_FUZZ_SECONDS of fuzzing from that corpus;
#                       what it finds goes to build/fuzz/corpus/<name>, and
#                       an input that fails to build/fuzz/artifacts/
# `make fuzz` runs the same programs for longer (tools/fuzz.sh).
set(QUORVANE_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in make test")

# quorvane_add_fuzzer(<name> <source> CORPUS <folder> LIBRARIES <library>...)
function(quorvane_add_fuzzer name source)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "CORPUS" "LIBRARIES")
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} quorvane_warnings)
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${arg_CORPUS}")
    set(found "${PROJECT_BINARY_DIR}/corpus/${name}")
    set(artifacts "${PROJECT_BINARY_DIR}/artifacts/")
    file(MAKE_DIRECTORY "${found}" "${artifacts}")
    add_test(NAME fuzz.${name}.corpus
        COMMAND ${name} -runs=0 "-artifact_prefix=${artifacts}" "${corpus}")
    # The first folder is where libFuzzer writes; the seeds stay as they are.
    add_test(NAME fuzz.${name}.short
        COMMAND ${name} -max_total_time=${QUORVANE_FUZZ_SECONDS} -print_final_stats=1
                "-artifact_prefix=${artifacts}" "${found}" "${corpus}")
    math(EXPR timeout "${QUORVANE_FUZZ_SECONDS} * 2 + 60")
    set_tests_properties(fuzz.${name}.short PROPERTIES TIMEOUT ${timeout})
endfunction()
