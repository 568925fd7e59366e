/*
 * Builds the workbook in two passes over the records: the first settles the columns, the second
 * fills one row per record. Cells match columns by position only, so both passes must add them in
 * the same order. The decoded fields vary between records, so their names are gathered before the
 * book is made, and each record's JSON is parsed once in each pass.
 */
#include "records_xlsx.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "xlsx_book.hpp"

namespace vornd {

namespace {

using vorn::layout::XlsxColumn;
using Kind = XlsxColumn::Kind;

// The store's id of a record, for a Record that carries one (0: not stored).
template <typename R>
std::optional<int64_t> idOf(const R& r) {
  // Lets this compile for a Record type without an id member; the id column is then left out.
  if constexpr (requires { r.id; }) {
    if (r.id > 0) return static_cast<int64_t>(r.id);
  }
  return std::nullopt;
}

// A record's decoded fields, each as text; none when it has no layout.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  if (r.fields.empty()) return out;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so that
  // record just has no fields.
  const auto j = nlohmann::json::parse(r.fields, nullptr, false);
  if (!j.is_object()) return out;
  // dump() would put quotes around a string; a number 7 becomes "7".
  for (const auto& [name, v] : j.items()) out.emplace_back(name, v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

}  // namespace

std::string recordsXlsx(const std::vector<Record>& rows) {
  const bool withIds = std::any_of(rows.begin(), rows.end(), [](const Record& r) { return idOf(r).has_value(); });
  std::vector<XlsxColumn> columns;
  if (withIds) columns.push_back({"id", Kind::Number, 10, ""});
  columns.push_back({"line", Kind::Text, 0, ""});
  columns.push_back({"terminal", Kind::Number, 0, ""});
  columns.push_back({"punch_at", Kind::DateTime, 0, ""});
  columns.push_back({"card", Kind::Text, 20, ""});
  columns.push_back({"direction", Kind::Text, 0, ""});
  // Every field any record has, in the order first met.
  std::vector<std::string> fieldNames;
  for (const auto& r : rows)
    for (const auto& [name, v] : fieldsOf(r))
      if (std::find(fieldNames.begin(), fieldNames.end(), name) == fieldNames.end()) fieldNames.push_back(name);
  const std::vector<std::string> fixed{"id",        "line",   "terminal",      "punch_at",    "card",
                                       "direction", "digits", "collected_utc", "decode_error"};
  for (const auto& name : fieldNames) {
    // A field called "card" is headed "fields.card", while fieldNames keeps the bare name for the
    // lookup below.
    const bool taken = std::find(fixed.begin(), fixed.end(), name) != fixed.end();
    columns.push_back({taken ? "fields." + name : name, Kind::Text, 0, ""});
  }
  columns.push_back({"digits", Kind::Text, 40, ""});
  columns.push_back({"collected_utc", Kind::DateTime, 24, "yyyy-mm-dd hh:mm:ss.000"});
  columns.push_back({"decode_error", Kind::Text, 0, ""});

  vorn::layout::XlsxBook book(std::move(columns));
  std::vector<std::string> cells;
  for (const auto& r : rows) {
    cells.clear();
    // A record without an id still takes a cell, or its row would shift left.
    if (withIds) cells.push_back(idOf(r) ? std::to_string(*idOf(r)) : "");
    cells.insert(cells.end(), {r.line, std::to_string(r.terminal), r.punch_at, r.card, r.direction});
    const std::size_t first = cells.size();
    cells.resize(first + fieldNames.size());
    // The search always succeeds, as the first pass met the same names. Without ids, first is 5,
    // so the third field lands in cells[7]; fields a record lacks stay empty.
    for (const auto& [name, v] : fieldsOf(r))
      cells[first +
            static_cast<std::size_t>(std::find(fieldNames.begin(), fieldNames.end(), name) - fieldNames.begin())] = v;
    cells.insert(cells.end(), {r.digits, vorn::layout::isoUtcFromMs(r.collected_ms), r.decode_error});
    book.addRow(cells);
  }
  return book.finish();
}

}  // namespace vornd
