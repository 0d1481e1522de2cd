# cmake -P cmake/WriteTargetPresets.cmake: writes cmake/TargetPresets.json,
# the presets of every target of targets.txt, which CMakePresets.json
# includes. The Makefile runs it whenever the table changes; the file is
# rewritten only when what it says changes. `-D CHECK=1` writes nothing and
# fails when the file is not what the table says (a test of the build).
#
# Each target gets: a configure, build and test preset <preset>, and a
# configure, build and package preset release-<preset> without the tests.
include("${CMAKE_CURRENT_LIST_DIR}/Targets.cmake")
set(output "${CMAKE_CURRENT_LIST_DIR}/TargetPresets.json")

quorvane_target_presets(presets)
set(configure "")
set(build "")
set(test "")
set(package "")
foreach(preset IN LISTS presets)
    quorvane_target_row("${preset}" ROW)
    string(SUBSTRING "${ROW_SYSTEM}" 0 1 initial)
    string(SUBSTRING "${ROW_SYSTEM}" 1 -1 rest)
    string(TOUPPER "${initial}" initial)
    set(description "${initial}${rest} on ${ROW_PROCESSOR} (${ROW_NAME})")
    if(ROW_TOOLCHAIN)
        string(APPEND description ", cross-compiled")
        set(toolchain "\n      \"toolchainFile\": \"\${sourceDir}/cmake/${ROW_TOOLCHAIN}\",")
    else()
        set(toolchain "")
    endif()
    if(ROW_EMULATOR)
        string(APPEND description ", tested under ${ROW_EMULATOR}")
    endif()
    string(APPEND configure "
    {
      \"name\": \"${preset}\",
      \"displayName\": \"${description}\",
      \"inherits\": \"base\",${toolchain}
      \"cacheVariables\": { \"QUORVANE_TARGET\": \"${preset}\" }
    },
    {
      \"name\": \"release-${preset}\",
      \"displayName\": \"${description}: what make release packs\",
      \"inherits\": [\"without-tests\", \"${preset}\"]
    },")
    string(APPEND build "
    { \"name\": \"${preset}\", \"configurePreset\": \"${preset}\" },
    { \"name\": \"release-${preset}\", \"configurePreset\": \"release-${preset}\" },")
    string(APPEND test "
    { \"name\": \"${preset}\", \"inherits\": \"target-test-base\", \"configurePreset\": \"${preset}\" },")
    string(APPEND package "
    { \"name\": \"release-${preset}\", \"inherits\": \"package-base\", \"configurePreset\": \"release-${preset}\" },")
endforeach()
foreach(list configure build test package)
    string(REGEX REPLACE ",$" "" ${list} "${${list}}")
endforeach()

# The hidden presets they inherit are in BasePresets.json.
set(text "{
  \"version\": 6,
  \"include\": [\"BasePresets.json\"],
  \"configurePresets\": [${configure}
  ],
  \"buildPresets\": [${build}
  ],
  \"testPresets\": [${test}
  ],
  \"packagePresets\": [${package}
  ]
}
")

set(current "")
if(EXISTS "${output}")
    file(READ "${output}" current)
endif()
if(CHECK)
    if(NOT current STREQUAL text)
        message(FATAL_ERROR "cmake/TargetPresets.json is not what targets.txt says: run make presets")
    endif()
elseif(NOT current STREQUAL text)
    file(WRITE "${output}" "${text}")
endif()
