# cmake -P cmake/TidyDatabase.cmake -D BUILD=<build folder>: writes
# <build folder>/tidy/compile_commands.json, the build's compilation database
# with each source once, as its first target compiles it (for main.cpp, the
# shipped agent). clang-tidy checks a file once per entry it finds, and the
# tests compile main.cpp again for every version variant, one of them with a
# 200 KiB version that takes clang minutes to evaluate; every variant is the
# same code, only the generated version header differs. Both branches of
# banner<Size>() are in the template clang-tidy reads, whichever is taken.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD)
    message(FATAL_ERROR "usage: cmake -D BUILD=<build folder> -P TidyDatabase.cmake")
endif()
file(READ "${BUILD}/compile_commands.json" database)
string(JSON count LENGTH "${database}")
set(kept "[]")
set(seen "")
set(index 0)
math(EXPR last "${count} - 1")
foreach(at RANGE ${last})
    string(JSON entry GET "${database}" ${at})
    string(JSON source GET "${entry}" file)
    if(source IN_LIST seen)
        continue()
    endif()
    list(APPEND seen "${source}")
    string(JSON kept SET "${kept}" ${index} "${entry}")
    math(EXPR index "${index} + 1")
endforeach()
file(MAKE_DIRECTORY "${BUILD}/tidy")
file(WRITE "${BUILD}/tidy/compile_commands.json" "${kept}\n")
