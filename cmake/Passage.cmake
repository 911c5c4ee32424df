# Builds the passage into the challenge.
#
# The passage never appears in the source: a deployment names its own file
# with CHALLENGE_PASSAGE_FILE, and passage_header turns it into a header at
# build time, by the same rule `fano` reads passages with. A missing file
# stops the configuration at once; a file that is no passage stops the build
# with the reason.
#
# Makes the interface library `target`, whose users include "passage.h".
function(challenge_passage target passage_file)
    if(NOT EXISTS "${passage_file}" OR IS_DIRECTORY "${passage_file}")
        message(FATAL_ERROR "CHALLENGE_PASSAGE_FILE: no such file: ${passage_file}")
    endif()
    set(directory "${CMAKE_CURRENT_BINARY_DIR}/generated")
    set(output "${directory}/passage.h")
    file(MAKE_DIRECTORY "${directory}")
    add_custom_command(OUTPUT "${output}"
                       COMMAND passage_header "${passage_file}" "${output}"
                       DEPENDS passage_header "${passage_file}"
                       COMMENT "Building the passage into the challenge"
                       VERBATIM)
    add_custom_target(${target}_header DEPENDS "${output}")
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${directory}")
    add_dependencies(${target} ${target}_header)
endfunction()
