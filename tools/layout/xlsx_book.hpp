#pragma once
// Records as a spreadsheet workbook (.xlsx), as vornctl's and vornd's
// exports both write it: one sheet, a header row kept in view, digits as
// text cells (a spreadsheet reads a CSV's 0000000100000001 as the number
// 100000001), times as date-time cells.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::layout {

class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct XlsxColumn {
  enum class Kind {
    Text,      // written as it is, never read as a number or a formula
    Number,    // a decimal number; text that is not one is written as text
    DateTime,  // "YYYY-MM-DDTHH:MM:SS[.fff]"; text that is not one is written as text
  };
  std::string name;
  Kind kind = Kind::Text;
  double width = 0;  // in characters; 0: one that fits the name and the kind
  // The cells' number format for a date-time; empty: "yyyy-mm-dd hh:mm:ss".
  std::string dateFormat;
};

// Writes the rows as they come to a workbook kept in a temporary file, which
// is never left behind, and hands back the whole file at the end. Memory
// stays small whatever the number of rows, but for the bytes finish()
// returns.
class XlsxBook {
 public:
  // A sheet holds 1,048,576 rows, the header one of them.
  static constexpr std::size_t kMaxRows = 1048575;

  // `tempDir`: where the temporary files go; empty: $TMPDIR, else /tmp.
  // Throws XlsxError when they cannot be made.
  explicit XlsxBook(std::vector<XlsxColumn> columns, const std::string& tempDir = "");
  ~XlsxBook();
  XlsxBook(const XlsxBook&) = delete;
  XlsxBook& operator=(const XlsxBook&) = delete;

  // One cell per column, as text; an empty one is left blank. Throws
  // XlsxError for a row of another width, past kMaxRows, or when the
  // workbook cannot be written.
  void addRow(const std::vector<std::string>& cells);
  std::size_t rows() const { return rows_; }
  // The workbook's bytes; the book takes no row after. Throws XlsxError.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<XlsxColumn> columns_;
  std::size_t rows_ = 0;
};

// Unix time in ms as "YYYY-MM-DDTHH:MM:SS.fff" in UTC, for a DateTime cell.
std::string isoUtcFromMs(int64_t ms);

// A file name of letters, digits, '.', '-' and '_' only, for a
// Content-Disposition or a default output name: "vorn-records-<part>.xlsx"
// with every other character of `part` made '_' and its length bounded.
std::string xlsxFileName(std::string_view part);

// The content type of an .xlsx file.
inline constexpr const char* kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

}  // namespace vorn::layout
