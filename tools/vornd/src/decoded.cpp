#include "decoded.hpp"

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vornd {

namespace {

// Whether `t` is "YYYY-MM-DDTHH:MM:SS" naming a real date and time: the
// digits a terminal sends are not checked by their layout, and a store
// that keeps punch times as timestamps takes no other.
bool realDateTime(const std::string& t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  for (std::size_t i : std::initializer_list<std::size_t>{0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (t[i] < '0' || t[i] > '9') return false;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(t.substr(at, n)); };
  const int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= days[m - 1] && num(11, 2) < 24 && num(14, 2) < 60 &&
         num(17, 2) < 60;
}

}  // namespace

void applyLayout(Record& r, const vorn::layout::Layout& layout) {
  vorn::layout::Decoded d = vorn::layout::decode(layout, r.digits);
  if (!d.fits) {
    r.decode_error =
        "the record has " + std::to_string(r.digits.size()) + " digits, the layout " + std::to_string(layout.width);
    return;
  }
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [name, value] : d.fields) {
    fields[name] = value;
    if (name == "card" || name == "cartao") r.card = value;
    if (name == "dir" || name == "direction" || name == "sentido") r.direction = value;
  }
  r.fields = fields.dump();
  if (d.timestamp.empty() || realDateTime(d.timestamp)) r.punch_at = d.timestamp;
  else r.decode_error = "the punch time \"" + d.timestamp + "\" is not a date and time";
}

}  // namespace vornd
