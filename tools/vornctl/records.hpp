#pragma once
// Collected records as people and programs read them: a layout that names
// the record's digit fields, and the file a collection writes to, one whole
// line per write().

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vorn/collection.hpp>

#include "layout.hpp"

namespace vornctl {

// The layouts live with vornd's, in tools/layout.
using vorn::layout::decode;
using vorn::layout::Decoded;
using vorn::layout::Layout;
using vorn::layout::parseLayout;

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
