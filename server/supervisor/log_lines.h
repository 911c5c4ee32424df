// The supervisor's own lines on the log (standard error). It logs little,
// and before its children exist it must hold no thread (they are forked):
// one write per line, once the log can take one without blocking.
#pragma once

#include <string>

namespace server::supervisor_log {

// One line as it is.
void say(const std::string& line);
// One event line: the time, then `fields` (logfmt).
void event(const std::string& fields);

}  // namespace server::supervisor_log
