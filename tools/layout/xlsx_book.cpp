/*
 * Streams rows of text into an .xlsx workbook through libxlsxwriter and hands back the file's
 * bytes. The constructor makes the temporary file, starts the workbook on its path and writes the
 * header. addRow() converts and writes one row after another; finish() closes the workbook and
 * reads the file through the descriptor kept since the start. State owns the descriptor, the
 * file's name and the workbook, and its destructor clears up whatever a finished, abandoned or
 * half-built book still holds.
 */
#include "xlsx_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <xlsxwriter.h>

namespace vorn::layout {

namespace {

std::string defaultTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table with month - 1, so the month must already be known to be 1 to 12.
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction, or a space for the T; a
// spreadsheet's dates start in 1900.
bool parseDateTime(std::string_view s, lxw_datetime& dt) {
  // The length is tested first, as the separators are then read by fixed index.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  int sec = 0;
  if (!digitsAt(s, 0, 4, dt.year) || !digitsAt(s, 5, 2, dt.month) || !digitsAt(s, 8, 2, dt.day) ||
      !digitsAt(s, 11, 2, dt.hour) || !digitsAt(s, 14, 2, dt.min) || !digitsAt(s, 17, 2, sec))
    return false;
  double fraction = 0;
  if (s.size() > 19) {
    // A point needs 1 to 9 digits after it: 20 characters would be a bare point, 29 are nine
    // digits.
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return false;
    double scale = 0.1;
    for (std::size_t i = 20; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return false;
      fraction += (s[i] - '0') * scale;
    }
  }
  // The month is checked before daysIn() uses it. digitsAt() takes no sign, so hours, minutes and
  // seconds need no lower bound. A second of 60 is refused, and the cell becomes text.
  if (dt.year < 1900 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > daysIn(dt.year, dt.month) ||
      dt.hour > 23 || dt.min > 59 || sec > 59)
    return false;
  dt.sec = sec + fraction;
  return true;
}

bool parseNumber(const std::string& s, double& v) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // The whole text must be the number: "12a" stops before the end. from_chars() also accepts "inf"
  // and "nan", which isfinite() turns away.
  return ec == std::errc() && p == end && std::isfinite(v);
}

double defaultWidth(const XlsxColumn& c) {
  double kind = c.kind == XlsxColumn::Kind::DateTime ? 20 : c.kind == XlsxColumn::Kind::Number ? 8 : 14;
  // The name's length plus 2 wins only when larger: "record" as text gives max(14, 8) = 14.
  return std::max(kind, static_cast<double>(c.name.size()) + 2);
}

}  // namespace

// The workbook writes its file only when closed; until then its rows wait in
// its own temporary file (constant-memory mode), in the same directory.
struct XlsxBook::State {
  int fd = -1;
  std::string path;      // what the workbook opens: the descriptor's /proc name, or a named file
  std::string unlinkMe;  // a named temporary file, removed always
  lxw_workbook* book = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* text = nullptr;
  // Null for a Number column, which has no format of its own.
  std::vector<lxw_format*> formats;  // per column
  std::string tmpdir;

  ~State() {
    // Runs before the descriptor is closed, because closing the workbook may still open the file
    // by its /proc name. finish() sets book to null, so it is not closed twice.
    if (book) workbook_close(book);  // the only way to free it; what it writes is thrown away
    if (!unlinkMe.empty()) ::unlink(unlinkMe.c_str());
    if (fd >= 0) ::close(fd);
  }
};

// state_ is complete before the body runs, so a throw below still runs ~State(), although
// ~XlsxBook() does not run for a half-built book.
XlsxBook::XlsxBook(std::vector<XlsxColumn> columns, const std::string& tempDir)
    : state_(std::make_unique<State>()), columns_(std::move(columns)) {
  if (columns_.empty() || columns_.size() > 16384) throw XlsxError("a sheet has 1 to 16384 columns");
  State& s = *state_;
  s.tmpdir = tempDir.empty() ? defaultTempDir() : tempDir;
  // A file without a name is never left behind, even by a crash; where the
  // file system has none, a named one removed when done.
  s.fd = ::open(s.tmpdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (s.fd >= 0) {
    s.path = "/proc/self/fd/" + std::to_string(s.fd);
    // The /proc name may not be usable, for example where /proc is not mounted; the named file is
    // then used instead.
    if (::access(s.path.c_str(), W_OK) != 0) {
      ::close(s.fd);
      s.fd = -1;
    }
  }
  if (s.fd < 0) {
    std::string name = s.tmpdir + "/vorn-xlsx-XXXXXX";
    s.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (s.fd < 0) throw XlsxError("cannot make a temporary file in " + s.tmpdir + ": " + std::strerror(errno));
    // Set only once the file exists, so a failed mkostemp() leaves nothing to unlink.
    s.unlinkMe = s.path = name;
  }
  lxw_workbook_options options{};
  // In this mode a row is flushed when a later one begins, so rows must be written in ascending
  // order: the header first, then addRow() in sequence.
  options.constant_memory = LXW_TRUE;
  options.tmpdir = s.tmpdir.data();
  options.use_zip64 = LXW_TRUE;
  s.book = workbook_new_opt(s.path.c_str(), &options);
  if (!s.book) throw XlsxError("cannot start a workbook");
  s.sheet = workbook_add_worksheet(s.book, "records");
  if (!s.sheet) throw XlsxError("cannot start a worksheet in " + s.tmpdir);
  lxw_format* header = workbook_add_format(s.book);
  format_set_bold(header);
  // Text cells in the text number format, so that a cell edited by hand
  // stays text too.
  s.text = workbook_add_format(s.book);
  format_set_num_format(s.text, "@");
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const XlsxColumn& c = columns_[i];
    lxw_format* f = nullptr;
    if (c.kind == XlsxColumn::Kind::Text) {
      f = s.text;
    } else if (c.kind == XlsxColumn::Kind::DateTime) {
      f = workbook_add_format(s.book);
      format_set_num_format(f, c.dateFormat.empty() ? "yyyy-mm-dd hh:mm:ss" : c.dateFormat.c_str());
    }
    s.formats.push_back(f);
    const auto col = static_cast<lxw_col_t>(i);
    worksheet_set_column(s.sheet, col, col, c.width > 0 ? c.width : defaultWidth(c), nullptr);
    if (lxw_error e = worksheet_write_string(s.sheet, 0, col, c.name.c_str(), header); e != LXW_NO_ERROR)
      throw XlsxError("cannot write the header \"" + c.name + "\": " + lxw_strerror(e));
  }
  worksheet_freeze_panes(s.sheet, 1, 0);
}

XlsxBook::~XlsxBook() = default;

void XlsxBook::addRow(const std::vector<std::string>& cells) {
  State& s = *state_;
  if (!s.book) throw XlsxError("the workbook is finished");
  if (cells.size() != columns_.size())
    throw XlsxError("a row of " + std::to_string(cells.size()) + " cells in a sheet of " +
                    std::to_string(columns_.size()) + " columns");
  if (rows_ >= kMaxRows)
    throw XlsxError("a sheet holds " + std::to_string(kMaxRows) + " rows: export fewer records at a time");
  // Row 0 is the header, so the first record goes to row 1 and the last one allowed to row
  // 1048575, the sheet's last index.
  const auto row = static_cast<lxw_row_t>(rows_ + 1);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string& v = cells[i];
    if (v.empty()) continue;
    const auto col = static_cast<lxw_col_t>(i);
    lxw_error e = LXW_NO_ERROR;
    double number = 0;
    lxw_datetime dt{};
    switch (columns_[i].kind) {
      case XlsxColumn::Kind::Number:
        // A value that does not parse is kept as text rather than refused, here and for dates
        // below.
        if (parseNumber(v, number)) {
          e = worksheet_write_number(s.sheet, row, col, number, nullptr);
          break;
        }
        e = worksheet_write_string(s.sheet, row, col, v.c_str(), s.text);
        break;
      case XlsxColumn::Kind::DateTime:
        if (parseDateTime(v, dt)) {
          e = worksheet_write_datetime(s.sheet, row, col, &dt, s.formats[i]);
          break;
        }
        e = worksheet_write_string(s.sheet, row, col, v.c_str(), s.text);
        break;
      case XlsxColumn::Kind::Text: e = worksheet_write_string(s.sheet, row, col, v.c_str(), s.text); break;
    }
    if (e != LXW_NO_ERROR)
      throw XlsxError("row " + std::to_string(rows_ + 1) + ", " + columns_[i].name + ": " + lxw_strerror(e));
  }
  // Counted only after all its cells are written; rows_ also sets the next row's place and the
  // filter's end.
  ++rows_;
}

std::string XlsxBook::finish() {
  State& s = *state_;
  if (!s.book) throw XlsxError("the workbook is finished");
  // Covers the header and the records; must come before the close, which writes the file.
  worksheet_autofilter(s.sheet, 0, 0, static_cast<lxw_row_t>(rows_), static_cast<lxw_col_t>(columns_.size() - 1));
  lxw_error e = workbook_close(s.book);
  // Cleared before the error is looked at: the close has freed the workbook even when it failed,
  // and null is what marks the book as finished.
  s.book = nullptr;
  if (e != LXW_NO_ERROR)
    throw XlsxError(std::string("cannot write the workbook in ") + s.tmpdir + ": " + lxw_strerror(e));
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    // Reads from an explicit offset, so the descriptor's own position does not matter; after an
    // interrupted call the same offset is tried again.
    ssize_t n = ::pread(s.fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw XlsxError(std::string("cannot read the workbook back: ") + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (bytes.empty()) throw XlsxError("the workbook came out empty");
  return bytes;
}

}  // namespace vorn::layout
