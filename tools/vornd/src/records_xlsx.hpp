#pragma once
// /api/records as a spreadsheet workbook.

#include <string>
#include <vector>

#include "storage.hpp"

namespace vornd {

// The records as an .xlsx workbook, in their order: line, terminal, punch
// time, card, direction, every decoded field, the digits, the collection
// time (UTC) and the decoding error, with the record's id first when the
// records have ids. Digits and fields are text cells, so every leading zero
// stays; the times are date-time cells. Throws vorn::layout::XlsxError.
std::string recordsXlsx(const std::vector<Record>& rows);

}  // namespace vornd
