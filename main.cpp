// The challenge's entry point: one process per peer, on its standard streams.
#include <csignal>

#include <unistd.h>

#include "challenge.h"
#include "passage.h"

int main() {
    // A peer may leave at any moment; its closed pipe must not end us by a
    // signal. The failed write is simply the end of the conversation.
    std::signal(SIGPIPE, SIG_IGN);
    return challenge::run(STDIN_FILENO, STDOUT_FILENO, {kPassage, sizeof kPassage});
}
