#pragma once
// Collected records as people and programs read them: a layout that names
// the record's digit fields, and the file a collection writes to, one whole
// line per write().

#include <cstdint>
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

// One record as a row of a sheet: its clock, its digits and, decoded, its
// timestamp and fields (none when it had no layout or did not fit it).
struct SheetRecord {
  int32_t clock = 0;
  std::string digits, timestamp;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The records as an .xlsx workbook: clock, timestamp (with `withTimestamp`),
// a column per name of `fieldNames`, and the digits; digits and fields are
// text cells, so every leading zero stays, and the timestamp a date-time
// cell. Throws vorn::layout::XlsxError.
std::string recordsWorkbook(const std::vector<SheetRecord>& records, const std::vector<std::string>& fieldNames,
                            bool withTimestamp);

// Writes all of `bytes` to `fd`, then fdatasync()s it with `sync` where the
// file allows; throws std::runtime_error naming the error.
void writeAll(int fd, const std::string& bytes, bool sync);

// Writes each record as one line with one write() to `fd` (opened with
// O_APPEND when it is a file), then fdatasync()s it where the file allows;
// throws std::runtime_error naming the error when either fails. As an .xlsx
// workbook (Format::Xlsx), the records are kept until finish() writes the
// file whole.
class RecordFile : public vorn::RecordSink {
 public:
  enum class Format { Table, Csv, JsonLines, Xlsx };
  RecordFile(int fd, Format format, std::optional<Layout> layout, bool header, bool sync);

  void store(int32_t clock, uint64_t index, const std::string& digits) override;
  // Sequence gaps seen per clock.
  int gaps(int32_t clock) const;
  // Writes the workbook of the records stored, for Format::Xlsx; nothing for
  // the others, whose every record is written already. Throws
  // std::runtime_error.
  void finish();
  // The records a workbook holds so far.
  std::size_t kept() const { return kept_.size(); }

 private:
  void writeLine(const std::string& line);
  std::string line(int32_t clock, const std::string& digits, const Decoded* d) const;
  bool withTimestamp() const;

  int fd_;
  Format format_;
  std::optional<Layout> layout_;
  bool header_;
  bool sync_;
  std::map<int32_t, std::pair<long long, std::string>> lastSeq_;  // value and digits
  std::map<int32_t, int> gaps_;
  std::vector<SheetRecord> kept_;
};

}  // namespace vornctl
