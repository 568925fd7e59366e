// A build without libxlsxwriter: an .xlsx export is refused when it starts.

#include "xlsx_book.hpp"

namespace vorn::layout {

struct XlsxBook::State {};

XlsxBook::XlsxBook(std::vector<XlsxColumn> columns, const std::string&) : columns_(std::move(columns)) {
  throw XlsxError("this build has no .xlsx export (libxlsxwriter was missing): use csv or json");
}

XlsxBook::~XlsxBook() = default;

void XlsxBook::addRow(const std::vector<std::string>&) { throw XlsxError("no .xlsx export in this build"); }

std::string XlsxBook::finish() { throw XlsxError("no .xlsx export in this build"); }

}  // namespace vorn::layout
