#pragma once
// Collected records as people and programs read them: a layout that names
// the record's digit fields, and the file a collection writes to, one whole
// line per write().

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vorn/collection.hpp>

namespace vornctl {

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

struct Decoded {
  std::vector<std::pair<std::string, std::string>> fields;  // skipped ones left out
  std::string timestamp;  // ISO 8601 local time, when the layout has a date and a time
  bool fits = false;      // the record has the layout's number of digits
};
Decoded decode(const Layout& layout, const std::string& digits);

// Writes each record as one line with one write() to `fd` (opened with
// O_APPEND when it is a file), then fdatasync()s it where the file allows;
// throws std::runtime_error naming the error when either fails.
class RecordFile : public vorn::RecordSink {
 public:
  enum class Format { Table, Csv, JsonLines };
  RecordFile(int fd, Format format, std::optional<Layout> layout, bool header, bool sync);

  void store(int32_t clock, uint64_t index, const std::string& digits) override;
  // Sequence gaps seen per clock.
  int gaps(int32_t clock) const;

 private:
  void writeLine(const std::string& line);
  std::string line(int32_t clock, const std::string& digits, const Decoded* d) const;

  int fd_;
  Format format_;
  std::optional<Layout> layout_;
  bool header_;
  bool sync_;
  std::map<int32_t, std::pair<long long, std::string>> lastSeq_;  // value and digits
  std::map<int32_t, int> gaps_;
};

}  // namespace vornctl
