// The workbook writer's own promises, those a reader of the file cannot
// see: nothing left in the temporary directory however the book ends, the
// sheet's row bound, and clear errors. What the cells hold is read back by
// openpyxl in the vornd and vornctl tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "xlsx_book.hpp"

namespace {

using vorn::layout::XlsxBook;
using vorn::layout::XlsxColumn;
using vorn::layout::XlsxError;
using Kind = XlsxColumn::Kind;

// A directory of its own for one test, made by mkdtemp() and removed with its contents at scope
// exit. The tests declare it before the book, so the book is destroyed first and still finds its
// directory. The error_code form of remove_all() keeps the destructor from throwing.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp() writes the chosen name over the X's in place, hence a mutable string and data().
    std::string t = (std::filesystem::temp_directory_path() / "xlsx-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  bool empty() const { return std::filesystem::is_empty(path); }
};

std::vector<XlsxColumn> columns() { return {{"record", Kind::Text, 0, ""}, {"at", Kind::DateTime, 0, ""}}; }

TEST(XlsxBook, LeavesNothingInItsTemporaryDirectoryHoweverItEnds) {
  TempDir dir;
  {
    XlsxBook book(columns(), dir.path.string());
    book.addRow({"0001", "2026-12-22T08:00:00"});
    const std::string bytes = book.finish();
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4)) << "a zip container";
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_THROW(book.addRow({"0002", ""}), XlsxError) << "finished";
  }
  // Checked after the inner scope has ended, since a named temporary file goes away in the book's
  // destructor and not in finish().
  EXPECT_TRUE(dir.empty());
  {
    // Given up half way, as when a request's client goes away.
    XlsxBook book(columns(), dir.path.string());
    book.addRow({"0001", ""});
  }
  EXPECT_TRUE(dir.empty());
}

TEST(XlsxBook, RefusesWhatItCannotWriteWithTheReason) {
  TempDir dir;
  try {
    XlsxBook book(columns(), (dir.path / "missing").string());
    FAIL() << "a directory that does not exist";
  } catch (const XlsxError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  // An empty column list is refused before a temporary file is made.
  EXPECT_THROW(XlsxBook({}, dir.path.string()), XlsxError) << "no columns";
  XlsxBook book(columns(), dir.path.string());
  try {
    book.addRow({"0001"});
    FAIL() << "a row of one cell in a sheet of two columns";
  } catch (const XlsxError& e) {
    EXPECT_STREQ(e.what(), "a row of 1 cells in a sheet of 2 columns");
  }
  // The refused row must not count, or the next one would leave a gap in the sheet.
  EXPECT_EQ(book.rows(), 0u);
  EXPECT_THROW(book.addRow({std::string(40000, '1'), ""}), XlsxError) << "past a cell's 32,767 characters";
}

TEST(XlsxBook, HoldsAsManyRowsAsASheetAndNoMore) {
  TempDir dir;
  XlsxBook book({{"n", Kind::Number, 0, ""}}, dir.path.string());
  const std::vector<std::string> row{"7"};
  // 1,048,575 rows and the header fill the sheet's 1,048,576.
  for (std::size_t i = 0; i < XlsxBook::kMaxRows; ++i) book.addRow(row);
  try {
    book.addRow(row);
    FAIL() << "row " << XlsxBook::kMaxRows + 1 << " taken";
  } catch (const XlsxError& e) {
    EXPECT_NE(std::string(e.what()).find("1048575 rows"), std::string::npos) << e.what();
  }
  EXPECT_EQ(book.rows(), XlsxBook::kMaxRows);
  // A row refused at the bound leaves the workbook open, so what it already holds can still be
  // finished.
  EXPECT_FALSE(book.finish().empty());
}

// The -1 case needs rounding down: it belongs to the last second of 1969 with 999 ms, not to
// second 0. The 2000-02-29 case is a leap day in a century year.
TEST(XlsxBook, CollectionTimesInUtcWithTheirMilliseconds) {
  struct Case {
    int64_t ms;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000"},
      {1766390400123, "2025-12-22T08:00:00.123"},
      {951782400999, "2000-02-29T00:00:00.999"},
      {-1, "1969-12-31T23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::layout::isoUtcFromMs(c.ms), c.iso) << c.ms;
}

// Replacement goes byte by byte: in the last case the space and the two bytes of one UTF-8 letter
// give three underscores.
TEST(XlsxBook, FileNamesKeepOnlySafeCharacters) {
  struct Case {
    const char* part;
    const char* name;
  } cases[] = {
      {"", "vorn-records.xlsx"},
      {"hall-2_b.x", "vorn-records-hall-2_b.x.xlsx"},
      {"../../etc/passwd", "vorn-records-.._.._etc_passwd.xlsx"},
      {"a\"b\r\nc; filename=x", "vorn-records-a_b__c__filename_x.xlsx"},
      {"sala \xc3\xa9", "vorn-records-sala___.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::layout::xlsxFileName(c.part), c.name) << c.part;
  // Of the 500 characters 64 are kept; the fixed prefix and suffix come on top.
  EXPECT_EQ(vorn::layout::xlsxFileName(std::string(500, 'a')).size(), std::string("vorn-records-.xlsx").size() + 64);
}

}  // namespace
