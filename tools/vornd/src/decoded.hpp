#pragma once
// A record's decoded columns, from its terminal's layout.

#include "layout.hpp"
#include "storage.hpp"

namespace vornd {

// Fills punch_at (the layout's date and time), card (a field named "card" or
// "cartao"), direction ("dir", "direction" or "sentido") and fields (every
// named field, as a JSON object of strings). Digits that do not fit the
// layout leave them empty and say why in decode_error: the record is stored
// all the same.
void applyLayout(Record& r, const vorn::layout::Layout& layout);

}  // namespace vornd
