#pragma once
// Logs to standard error with the priority prefixes journald reads ("<3>").
// A message is one line whatever it holds: what comes from a terminal, a
// device or the configuration cannot start a line of its own.

#include <string>
#include <string_view>

namespace vornd {

enum Priority { Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void log(Priority p, const std::string& message);

// The message as log() writes it: printable UTF-8 as it is; a backslash
// doubled; \n, \r and \t as such; any other control character (C0 and DEL
// as \xHH; C1, line and paragraph separators and bidirectional controls as
// \uHHHH); and each byte that is not part of valid UTF-8 as \xHH.
std::string escapeForLog(std::string_view message);

}  // namespace vornd
