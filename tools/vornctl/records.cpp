/*
 * Writes collected records to a file descriptor as JSON lines, CSV, a readable table or a
 * workbook. store() takes one record at a time and decodes it when there is a layout. The first
 * three forms are written at once, while workbook rows stay in memory until finish(), which must
 * therefore follow the last store(). All output goes through writeAll(), which throws if it fails.
 * store() also follows the "seq" field of each clock, and gaps() reports the breaks it counted.
 */
#include "records.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "csv_cell.hpp"
#include "session.hpp"
#include "xlsx_book.hpp"

namespace vornctl {

namespace {

// Appends `,"text"`, kept from reading as a formula.
void csvField(std::string& line, const std::string& t) {
  line += ',';
  line += vorn::layout::csvCell(t);
}

}  // namespace

// The cells of a row are matched to columns by position, so the rows below must add them in this
// same order: clock, timestamp if wanted, fields, digits.
std::string recordsWorkbook(const std::vector<SheetRecord>& records, const std::vector<std::string>& fieldNames,
                            bool withTimestamp) {
  using vorn::layout::XlsxColumn;
  using Kind = XlsxColumn::Kind;
  std::vector<XlsxColumn> columns{{"clock", Kind::Number, 0, ""}};
  if (withTimestamp) columns.push_back({"timestamp", Kind::DateTime, 0, ""});
  for (const auto& name : fieldNames) columns.push_back({name, Kind::Text, 0, ""});
  // Kept as text because a spreadsheet number would lose leading zeros and round a long run of
  // digits.
  columns.push_back({"record", Kind::Text, 40, ""});
  vorn::layout::XlsxBook book(std::move(columns));
  std::vector<std::string> cells;
  for (const auto& r : records) {
    cells.assign(1, std::to_string(r.clock));
    if (withTimestamp) cells.push_back(r.timestamp);
    for (const auto& name : fieldNames) {
      // Looked up by name, so a field the record lacks gives an empty cell and the later ones do
      // not shift. A record that did not fit its layout has no fields, and shows only its clock
      // and digits.
      auto f = std::find_if(r.fields.begin(), r.fields.end(), [&](const auto& nv) { return nv.first == name; });
      cells.push_back(f == r.fields.end() ? std::string() : f->second);
    }
    cells.push_back(r.digits);
    book.addRow(cells);
  }
  return book.finish();
}

void writeAll(int fd, const std::string& bytes, bool sync) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take only part: if 60 of 100 bytes go out, the next turn sends the other 40 from
    // offset 60. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot write the records: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  // A pipe or a terminal has nothing to sync.
  if (sync && ::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
    throw std::runtime_error(std::string("cannot sync the records to disk: ") + std::strerror(errno));
}

// The header flag survives only for CSV, so store() can test it without looking at the format.
RecordFile::RecordFile(int fd, Format format, std::optional<Layout> layout, bool header, bool sync)
    : fd_(fd), format_(format), layout_(std::move(layout)), header_(header && format == Format::Csv), sync_(sync) {}

int RecordFile::gaps(int32_t clock) const {
  auto it = gaps_.find(clock);
  return it == gaps_.end() ? 0 : it->second;
}

// With a layout, `d` must not be null: the CSV and table branches read it unchecked. store() keeps
// to this by decoding whenever there is a layout.
std::string RecordFile::line(int32_t clock, const std::string& digits, const Decoded* d) const {
  const bool withTime = layout_ && std::any_of(layout_->fields.begin(), layout_->fields.end(),
                                               [](const auto& f) { return !f.pattern.empty(); });
  switch (format_) {
    case Format::JsonLines: {
      nlohmann::json j{{"clock", clock}, {"record", digits}};
      if (d && d->fits) {
        nlohmann::json fields = nlohmann::json::object();
        for (const auto& [name, v] : d->fields) fields[name] = v;
        j["fields"] = fields;
        if (!d->timestamp.empty()) j["timestamp"] = d->timestamp;
      }
      return jsonLine(j) + "\n";
    }
    case Format::Csv: {
      std::string l = std::to_string(clock);
      if (!layout_) {
        csvField(l, digits);
        return l + "\n";
      }
      if (withTime) {
        l += ',';
        if (d->fits) l += d->timestamp;
      }
      if (d->fits) {
        for (const auto& [name, v] : d->fields) csvField(l, v);
      } else {
        // One empty cell for each named field keeps the digits in the last column. With clock 7
        // and two named fields, the line is "7,,," and then the digits.
        for (const auto& f : layout_->fields)
          if (f.name != "-") l += ",";
      }
      csvField(l, digits);
      return l + "\n";
    }
    case Format::Table:
    default: {
      std::string l = "clock " + std::to_string(clock) + "  ";
      if (!layout_ || !d->fits) return l + digits + "\n";
      if (!d->timestamp.empty()) l += d->timestamp + "  ";
      for (const auto& [name, v] : d->fields) {
        l += name;
        l += '=';
        l += v;
        l += ' ';
      }
      l.pop_back();
      return l + "\n";
    }
  }
}

void RecordFile::writeLine(const std::string& l) { writeAll(fd_, l, sync_); }

// Decides the timestamp column of the CSV header and the workbook. line() makes the same test for
// CSV rows, and the two must agree or the columns shift.
bool RecordFile::withTimestamp() const {
  return layout_ &&
         std::any_of(layout_->fields.begin(), layout_->fields.end(), [](const auto& f) { return !f.pattern.empty(); });
}

void RecordFile::finish() {
  if (format_ != Format::Xlsx) return;
  std::vector<std::string> names;
  if (layout_)
    for (const auto& f : layout_->fields)
      if (f.name != "-") names.push_back(f.name);
  writeAll(fd_, recordsWorkbook(kept_, names, withTimestamp()), sync_);
}

void RecordFile::store(int32_t clock, uint64_t, const std::string& digits) {
  std::optional<Decoded> d;
  if (layout_) {
    d = decode(*layout_, digits);
    if (!d->fits)
      std::cerr << "vornctl: clock " << clock << ": a record of " << digits.size() << " digits does not fit the "
                << layout_->width << " of the layout: written as digits only\n";
  }
  if (format_ == Format::Xlsx) {
    // Checked before the row is added, so a full sheet is accepted and the next record throws.
    if (kept_.size() >= vorn::layout::XlsxBook::kMaxRows)
      throw std::runtime_error("a workbook's sheet holds " + std::to_string(vorn::layout::XlsxBook::kMaxRows) +
                               " records: collect to jsonl and export it in parts");
    SheetRecord row{clock, digits, {}, {}};
    if (d && d->fits) {
      row.timestamp = d->timestamp;
      row.fields = d->fields;
    }
    kept_.push_back(std::move(row));
  } else {
    // The header goes out in the same write as the first record, so without records no header is
    // written. The flag is cleared only after that write succeeds.
    std::string out;
    if (header_) {
      out = "clock";
      if (!layout_) {
        out += ",record";
      } else {
        if (withTimestamp()) out += ",timestamp";
        for (const auto& f : layout_->fields)
          if (f.name != "-") {
            out += ',';
            out += vorn::layout::csvHeaderCell(f.name);
          }
        out += ",record";
      }
      out += "\n";
    }
    out += line(clock, digits, d ? &*d : nullptr);
    writeLine(out);
    header_ = false;
  }
  if (d && d->fits) {
    for (const auto& [name, v] : d->fields) {
      if (name != "seq") continue;
      long long seq = std::stoll(v);
      auto last = lastSeq_.find(clock);
      // A clock's first record has nothing to follow. After 41 only 42 is in sequence; 45 counts
      // as one gap, not three. The record is already written by then, so a gap only warns.
      if (last != lastSeq_.end() && seq != last->second.first + 1) {
        ++gaps_[clock];
        std::cerr << "vornctl: clock " << clock << ": sequence gap: " << v << " follows " << last->second.second
                  << "\n";
      }
      // The number serves the comparison, the text the warning, which so shows the digits as they
      // were decoded.
      lastSeq_[clock] = {seq, v};
    }
  }
}

}  // namespace vornctl
