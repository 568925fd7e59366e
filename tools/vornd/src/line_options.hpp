#pragma once
// A line's settings from the configuration, given to the instance that
// drives it before the port is opened.

#include <vorn/cVornDll.hpp>

#include "config.hpp"

namespace vornd {

// Link type and guard times, direction control, echo suppression, low
// latency, and the attempts and reply time-out where the line sets them.
void applyLineOptions(vorn::cVornDll& dll, const LineConfig& line);

}  // namespace vornd
