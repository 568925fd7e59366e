#pragma once
// A command as the library names it, sent to a line that vornd holds
// instead of one of ours: what a Session runs when it goes through vornd.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.hpp"

namespace vornctl {

// A method's arguments after the clock, in the method's order; null for an
// optional one left out.
using Arguments = std::vector<nlohmann::json>;

// `args` by the library's parameter names (its signature list), as the
// command API takes them; a 7 or an F gives one name per integer. A
// std::logic_error when the method is unknown or the count does not fit.
nlohmann::json namedArguments(std::string_view method, const Arguments& args);

// Where commands go instead of the line.
class Remote {
 public:
  virtual ~Remote() = default;
  // Runs `method` on `clock` and reads its outcome as a direct line would
  // report it; a Failure when it could not run (refused before sending, vornd
  // unreachable, the line down).
  virtual Result run(int clock, const std::string& method, const nlohmann::json& args) = 0;
  // What is shown for the place commands go ("vornd at http://...").
  virtual std::string where() const = 0;
};

}  // namespace vornctl
