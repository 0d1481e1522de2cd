# quorvane_add_agent(): one agent executable, built with a version of its
# own. The shipped agent and every test variant come from here.
#
# Needs the targets quorvane_platform (src/), quorvane_warnings
# (CompilerWarnings.cmake) and quorvane_lean_runtime (BuildFlags.cmake) by
# the time the build is generated, and QUORVANE_STATIC_LINK from
# BuildFlags.cmake when the function is called.
include("${CMAKE_CURRENT_LIST_DIR}/AgentVersion.cmake")
if(WIN32)
    include("${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake")
endif()

# quorvane_add_agent(<target> <version_hex> [DYNAMIC])
# An agent executable that prints the version spelt by `version_hex`.
# DYNAMIC links it against shared libraries even where the shipped agent
# is static, for tools such as valgrind that need to see the C library.
function(quorvane_add_agent target version_hex)
    cmake_parse_arguments(PARSE_ARGV 2 arg "DYNAMIC" "" "")
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}-version")
    quorvane_write_version_header("${generated}" "${version_hex}")
    set(sources "${PROJECT_SOURCE_DIR}/cmd/agent/main.cpp")
    if(WIN32)
        quorvane_write_windows_resources("${generated}" "${version_hex}")
        list(APPEND sources "${generated}/agent.rc")
    endif()
    add_executable(${target} ${sources})
    target_include_directories(${target} PRIVATE "${generated}")
    target_link_libraries(${target} PRIVATE quorvane_platform quorvane_warnings quorvane_lean_runtime)
    if(QUORVANE_STATIC_LINK AND NOT arg_DYNAMIC)
        target_link_options(${target} PRIVATE ${QUORVANE_STATIC_LINK})
    endif()
endfunction()
