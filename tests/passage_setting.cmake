# Runs the passage setting on one file, in script mode, and prints the header
# it generates; a rejected file stops with its message.
include("${SOURCE_DIR}/cmake/Passage.cmake")
challenge_passage_header("${PASSAGE}" "${OUTPUT}")
file(READ "${OUTPUT}" header)
message("${header}")
