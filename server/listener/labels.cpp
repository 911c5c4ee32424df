/*
 * Builds the word for an ending from the outcome table, appending the number for exited and
 * signalled ones.
 */
#include "server/listener/labels.h"

namespace server {

std::string text(Ending ending) {
    std::string word(kOutcomes[position(ending.outcome)].text);
    if (ending.outcome == Outcome::exited || ending.outcome == Outcome::signalled)
        word += std::to_string(ending.number);
    return word;
}

}  // namespace server
