# The table of targets, targets.txt at the top of the tree: one row a
# target, columns named in its header.
#
# quorvane_target_row(<preset> <prefix>): sets <prefix>_<COLUMN> for each
# column of the row of <preset> in the caller's scope, the column's name in
# upper case and a "-" as empty, and <prefix>_FOUND to TRUE, or to FALSE
# where no row has that preset.
# quorvane_target_presets(<variable>): every preset of the table, in order.
set(QUORVANE_TARGET_TABLE "${CMAKE_CURRENT_LIST_DIR}/../targets.txt")
set(QUORVANE_TARGET_COLUMNS
    preset system processor toolchain triplet name uname deb rpm oci emulator pie elf packages)

# Each row as a list of its fields, in <variable>.
function(quorvane_target_rows variable)
    file(STRINGS "${QUORVANE_TARGET_TABLE}" lines REGEX "^[a-z]")
    set(rows "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "[ \t]+" "|" line "${line}")
        list(APPEND rows "${line}")
    endforeach()
    set(${variable} "${rows}" PARENT_SCOPE)
endfunction()

function(quorvane_target_presets variable)
    quorvane_target_rows(rows)
    set(presets "")
    foreach(row IN LISTS rows)
        string(REPLACE "|" ";" fields "${row}")
        list(GET fields 0 preset)
        list(APPEND presets "${preset}")
    endforeach()
    set(${variable} "${presets}" PARENT_SCOPE)
endfunction()

function(quorvane_target_row preset prefix)
    quorvane_target_rows(rows)
    list(LENGTH QUORVANE_TARGET_COLUMNS column_count)
    foreach(row IN LISTS rows)
        string(REPLACE "|" ";" fields "${row}")
        list(GET fields 0 first)
        if(NOT first STREQUAL preset)
            continue()
        endif()
        list(LENGTH fields field_count)
        if(NOT field_count EQUAL column_count)
            message(FATAL_ERROR "targets.txt: the row of ${preset} has ${field_count} columns, not ${column_count}")
        endif()
        foreach(column IN LISTS QUORVANE_TARGET_COLUMNS)
            list(POP_FRONT fields value)
            if(value STREQUAL "-")
                set(value "")
            endif()
            string(TOUPPER "${column}" column)
            set(${prefix}_${column} "${value}" PARENT_SCOPE)
        endforeach()
        set(${prefix}_FOUND TRUE PARENT_SCOPE)
        return()
    endforeach()
    set(${prefix}_FOUND FALSE PARENT_SCOPE)
endfunction()
