// vornctl export: records collected as JSON lines (collect --format jsonl,
// or standard output under --json) to an .xlsx workbook or CSV.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "csv_cell.hpp"
#include "records.hpp"
#include "subcommands.hpp"

namespace vornctl {

namespace {

struct ExportOptions {
  std::string in, out, format = "xlsx";
};

struct Records {
  std::vector<SheetRecord> rows;
  std::vector<std::string> fieldNames;  // every field met, in the order first met
  // True once any row has a non-empty timestamp; the column then exists for all rows.
  bool withTimestamp = false;
};

// One line of collect's JSON lines, or why it is not one. The summary line
// of a run under --json carries no record and is passed over.
std::optional<SheetRecord> parseRecordLine(const std::string& text, std::string& why) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw. The ordered
  // variant keeps the fields as the line lists them, and the column order is built from that.
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  // Returning nothing with `why` left untouched is the signal to skip the line; readRecords tells
  // it from an error by the empty reason.
  if (j.contains("summary") && !j.contains("record")) return std::nullopt;
  if (!j.contains("clock") || !j["clock"].is_number_integer() || !j.contains("record") || !j["record"].is_string()) {
    why = "a record line has an integer \"clock\" and a text \"record\"";
    return std::nullopt;
  }
  SheetRecord r;
  const auto clock = j["clock"].get<int64_t>();
  // The range is tested on the 64-bit value, before narrowing: 4294967297 would otherwise turn
  // into clock 1.
  if (clock < 0 || clock > 32) {
    why = "\"clock\": " + std::to_string(clock) + " is not a clock address, 0 to 32";
    return std::nullopt;
  }
  r.clock = static_cast<int32_t>(clock);
  r.digits = j["record"].get<std::string>();
  if (j.contains("timestamp")) {
    if (!j["timestamp"].is_string()) {
      why = "\"timestamp\" is not text";
      return std::nullopt;
    }
    r.timestamp = j["timestamp"].get<std::string>();
  }
  if (j.contains("fields")) {
    if (!j["fields"].is_object()) {
      why = "\"fields\" is not an object";
      return std::nullopt;
    }
    for (const auto& [name, v] : j["fields"].items()) {
      if (!v.is_string()) {
        why = "field \"" + name + "\" is not text";
        return std::nullopt;
      }
      r.fields.emplace_back(name, v.get<std::string>());
    }
  }
  return r;
}

Records readRecords(std::istream& in, const std::string& name) {
  Records out;
  std::string text, why;
  // The count advances on blank and skipped lines too, so the number in an error message is the
  // real line of the input.
  for (std::size_t n = 1; std::getline(in, text); ++n) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto r = parseRecordLine(text, why);
    if (!r) {
      // `why` is never cleared between lines and need not be: the first reason set ends the run
      // with a Failure.
      if (why.empty()) continue;
      throw Failure{ExitBadArguments, name + ":" + std::to_string(n) + ": " + why};
    }
    // Builds the union of the field names. Records with fields a,b and then b,c give the columns
    // a,b,c.
    for (const auto& [field, v] : r->fields)
      if (std::find(out.fieldNames.begin(), out.fieldNames.end(), field) == out.fieldNames.end())
        out.fieldNames.push_back(field);
    out.withTimestamp = out.withTimestamp || !r->timestamp.empty();
    out.rows.push_back(std::move(*r));
  }
  // getline ends the loop both at the end of the input and on a read error; bad() tells the second
  // apart, so that a partly read input is not exported as if complete.
  if (in.bad()) throw Failure{ExitBadArguments, name + ": cannot read: " + std::strerror(errno)};
  return out;
}

// The CSV collect writes: clock, timestamp, the fields, the record.
std::string recordsCsv(const Records& rs) {
  using vorn::layout::csvCell;
  std::string out = "clock";
  if (rs.withTimestamp) out += ",timestamp";
  for (const auto& name : rs.fieldNames) out += "," + vorn::layout::csvHeaderCell(name);
  out += ",record\n";
  for (const auto& r : rs.rows) {
    out += std::to_string(r.clock);
    // A row without a timestamp still gets its comma, which keeps the later columns aligned.
    if (rs.withTimestamp) out += "," + r.timestamp;
    for (const auto& name : rs.fieldNames) {
      // Looked up by name, since rows may hold different fields in different orders. A field the
      // row lacks leaves an empty cell.
      auto f = std::find_if(r.fields.begin(), r.fields.end(), [&](const auto& nv) { return nv.first == name; });
      out += ',';
      if (f != r.fields.end()) out += csvCell(f->second);
    }
    out += "," + csvCell(r.digits) + "\n";
  }
  return out;
}

// Writes `bytes` to `path` whole or not at all: a temporary file beside it,
// synced, then renamed over it. A path that is not a regular file (a
// device such as /dev/null, a pipe) is written in place: renamed over, it
// would be replaced by a file.
void replaceFile(const std::string& path, const std::string& bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Neither creates nor truncates: stat has just found the path, and it is not a regular file. A
    // path that stat cannot find takes the temporary file route below.
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) throw Failure{ExitWrite, "--out: " + path + ": " + std::strerror(errno)};
    try {
      writeAll(out, bytes, false);
    } catch (const std::exception& e) {
      ::close(out);
      throw Failure{ExitWrite, "--out: " + path + ": " + e.what()};
    }
    ::close(out);
    return;
  }
  // Kept in the same directory because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the X's in the string itself, so afterwards `temp` holds the real name for
  // rename and unlink. It creates the file with access for its owner alone, hence the fchmod
  // below.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Failure{ExitWrite, "--out: cannot write beside " + path + ": " + std::strerror(errno)};
  try {
    ::fchmod(fd, 0644);
    writeAll(fd, bytes, true);
    // A write error can surface as late as close, so its result counts as part of the write. fd
    // becomes -1 on both paths, so the handler below does not close the descriptor a second time.
    if (::close(fd) != 0) {
      fd = -1;
      throw std::runtime_error(std::string("cannot write the records: ") + std::strerror(errno));
    }
    fd = -1;
    // Until this succeeds, the old contents of `path` are untouched; a failure up to and including
    // this point removes the temporary file.
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw std::runtime_error("cannot rename it into place: " + std::string(std::strerror(errno)));
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw Failure{ExitWrite, "--out: " + path + ": " + e.what()};
  }
}

int exportRecords(const ExportOptions& o) {
  // Tested before any input is read, so nobody waits on a long input just to be refused. CSV is
  // text and may go to a terminal.
  if (o.out.empty() && o.format == "xlsx" && ::isatty(STDOUT_FILENO))
    throw Failure{ExitBadArguments, "--format xlsx writes a binary workbook: give --out FILE"};
  Records rs;
  if (o.in == "-") {
    rs = readRecords(std::cin, "standard input");
  } else {
    std::ifstream in(o.in);
    if (!in) throw Failure{ExitBadArguments, o.in + ": cannot read: " + std::strerror(errno)};
    rs = readRecords(in, o.in);
  }
  // The whole output is built in memory before the destination is touched, so a failed conversion
  // leaves an existing file as it was.
  std::string bytes;
  try {
    bytes = o.format == "xlsx" ? recordsWorkbook(rs.rows, rs.fieldNames, rs.withTimestamp) : recordsCsv(rs);
  } catch (const std::exception& e) {
    throw Failure{ExitWrite, e.what()};
  }
  if (o.out.empty()) {
    try {
      writeAll(STDOUT_FILENO, bytes, false);
    } catch (const std::exception& e) {
      throw Failure{ExitWrite, std::string("standard output: ") + e.what()};
    }
  } else {
    replaceFile(o.out, bytes);
  }
  // Goes to standard error, because standard output may be carrying the exported bytes.
  std::cerr << rs.rows.size() << " records exported\n";
  return ExitDone;
}

}  // namespace

void addExport(CLI::App* c, Plan& plan, const Globals&) {
  // Shared because the parser writes into these options, and the stored action reads them, after
  // this function has returned.
  auto o = std::make_shared<ExportOptions>();
  c->add_option("input", o->in, "JSON lines as collect writes them (--format jsonl, or --json); - for standard input")
      ->required();
  c->add_option("--format", o->format,
                "xlsx (a spreadsheet workbook whose digits and fields are text cells, keeping every leading zero, "
                "and whose timestamp is a date) or csv")
      ->check(CLI::IsMember({"xlsx", "csv"}))
      ->capture_default_str();
  c->add_option("--out", o->out, "Write to this file, replacing it once complete; default: standard output");
  // Parsing merely records the action in the plan; the export itself runs when plan.offline is
  // called. `plan` is held by reference and must outlive the parser's callbacks.
  c->callback([&plan, o] { plan.offline = [o] { return exportRecords(*o); }; });
}

}  // namespace vornctl
