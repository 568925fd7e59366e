/*
 * Writes a text as a quoted CSV cell, and a header name bare unless it needs the same treatment.
 */
#include "csv_cell.hpp"

namespace vorn::layout {

namespace {

bool readsAsFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

std::string csvCell(std::string_view text) {
  std::string q = "\"";
  // The ' goes inside the quotes: =1+1 comes out as "'=1+1".
  if (readsAsFormula(text)) q += '\'';
  for (char c : text) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string csvHeaderCell(std::string_view name) {
  if (readsAsFormula(name) || name.find_first_of(",\"\r\n") != std::string_view::npos) return csvCell(name);
  return std::string(name);
}

}  // namespace vorn::layout
