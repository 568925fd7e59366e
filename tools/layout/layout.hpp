#pragma once
// Record layouts: names for the digit fields of a collected record, shared by
// vornctl (its --layout option) and vornd (a line's or terminal's layout).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::layout {

// "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1": a field is a name and
// either its number of digits or a date or time pattern (D M Y h m s, its
// length the field's); "-" names digits that are skipped. A field named
// "seq" is the record's sequence number, watched for gaps.
struct Layout {
  struct Field {
    std::string name;
    std::string pattern;  // empty: plain digits
    std::size_t width = 0;
  };
  std::vector<Field> fields;
  std::size_t width = 0;  // digits in all
};

// The layout, or why the text is not one.
std::optional<Layout> parseLayout(const std::string& text, std::string* why = nullptr);

// The "seq" field of plain digits (18 at most), as its first digit's offset
// and its width: the sequence the collection engine checks.
struct Span {
  std::size_t offset = 0, width = 0;
};
std::optional<Span> sequenceField(const Layout& layout);

struct Decoded {
  std::vector<std::pair<std::string, std::string>> fields;  // skipped ones left out
  std::string timestamp;  // ISO 8601 local time, when the layout has a date and a time
  bool fits = false;      // the record has the layout's number of digits
};
Decoded decode(const Layout& layout, const std::string& digits);

}  // namespace vorn::layout
