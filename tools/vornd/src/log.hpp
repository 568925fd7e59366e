#pragma once
// Logs to standard error with the priority prefixes journald reads ("<3>").

#include <string>

namespace vornd {

enum Priority { Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void log(Priority p, const std::string& message);

}  // namespace vornd
