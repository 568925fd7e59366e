#pragma once
// One text cell of a CSV export, as vornctl's and vornd's CSV writers both
// write it.

#include <string>
#include <string_view>

namespace vorn::layout {

// `text` quoted, its quotes doubled. A text beginning with = + - @, a tab or
// a carriage return is read by a spreadsheet as a formula (=HYPERLINK(...) in
// a line name): it is written with a ' before it, which a spreadsheet shows
// as text. Digits, dates and times never begin with one of these.
std::string csvCell(std::string_view text);

// A name in a header line: as it is when plain, as csvCell() writes it when
// it would read as a formula or holds a comma, a quote or a line break.
std::string csvHeaderCell(std::string_view name);

}  // namespace vorn::layout
