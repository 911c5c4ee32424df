# Turns the passage file into a header for the driver.
#
# The passage never appears in the source: a deployment names its own file
# with CHALLENGE_PASSAGE_FILE. One trailing line end is dropped (editors add
# one); anything else outside printable ASCII, or an empty passage, stops the
# configuration, since an empty passage would open the gate to an empty
# message.
function(challenge_passage_header passage_file output)
    if(NOT EXISTS "${passage_file}" OR IS_DIRECTORY "${passage_file}")
        message(FATAL_ERROR "CHALLENGE_PASSAGE_FILE: no such file: ${passage_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${passage_file}")

    file(READ "${passage_file}" hex HEX)
    string(REGEX REPLACE "(0d)?0a$" "" hex "${hex}")
    if(hex STREQUAL "")
        message(FATAL_ERROR "CHALLENGE_PASSAGE_FILE: the passage in ${passage_file} is empty")
    endif()

    string(REGEX MATCHALL ".." bytes "${hex}")
    set(initializer "")
    foreach(byte IN LISTS bytes)
        if(NOT byte MATCHES "^([2-6][0-9a-f]|7[0-9a-e])$")
            message(FATAL_ERROR "CHALLENGE_PASSAGE_FILE: the passage in ${passage_file} "
                                "holds the byte 0x${byte}; only printable ASCII (0x20 to 0x7e) "
                                "and one trailing line end are allowed")
        endif()
        string(APPEND initializer "0x${byte},")
    endforeach()
    list(LENGTH bytes length)

    file(CONFIGURE OUTPUT "${output}" CONTENT
"// Generated from the passage file at configure time; do not edit.
#pragma once

// The passage the gate compares with, ${length} bytes, no terminator.
constexpr char kPassage[] = {${initializer}};
")
endfunction()
