#include "decoded.hpp"

#include <nlohmann/json.hpp>

namespace vornd {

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
  r.punch_at = d.timestamp;
}

}  // namespace vornd
