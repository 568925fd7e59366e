/*
 * Matches a command's positional arguments with the library's parameter names and returns them as
 * a JSON object. The names are read from the text of vorn_signatures() on each call, so the count
 * given must agree with that text or the call throws.
 */
#include "remote.hpp"

#include <stdexcept>

#include <vorn/vorn.h>

namespace vornctl {

namespace {

// The names of `method`'s arguments after the clock, one per integer or
// text, from the library's signature list.
std::vector<std::string> argumentNames(std::string_view method) {
  std::string_view list = vorn_signatures();
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    // Only what stands before the first tab is parsed: the method, then its arguments, each after
    // one blank.
    line = line.substr(0, line.find('\t'));
    auto blank = line.find(' ');
    if (line.substr(0, blank) != method) continue;
    std::vector<std::string> names;
    bool clock = true;  // the first argument, Relogio, goes in the path
    while (blank != std::string_view::npos) {
      line = line.substr(blank + 1);
      blank = line.find(' ');
      std::string_view arg = line.substr(0, blank);
      auto colon = arg.find(':');
      std::string_view name = arg.substr(colon + 1);
      // By now `blank` already points past the clock, so skipping it here still moves on to the
      // next argument.
      if (std::exchange(clock, false)) continue;
      // One such argument carries several names: "7:a,b,c" adds a, b and c.
      if (arg[0] == '7' || arg[0] == 'F') {
        while (!name.empty()) {
          auto comma = name.find(',');
          names.emplace_back(name.substr(0, comma));
          name = comma == std::string_view::npos ? std::string_view{} : name.substr(comma + 1);
        }
      } else {
        names.emplace_back(name);
      }
    }
    return names;
  }
  throw std::logic_error("no signature for " + std::string(method));
}

}  // namespace

nlohmann::json namedArguments(std::string_view method, const Arguments& args) {
  auto names = argumentNames(method);
  if (names.size() != args.size())
    throw std::logic_error(std::string(method) + " takes " + std::to_string(names.size()) +
                           " arguments after the clock, " + std::to_string(args.size()) + " given");
  nlohmann::json named = nlohmann::json::object();
  // A null keeps its place in the count but gets no key: 5, null, 7 for a, b, c gives only a and
  // c.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!args[i].is_null()) named[names[i]] = args[i];
  return named;
}

}  // namespace vornctl
