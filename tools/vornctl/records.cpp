#include "records.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "session.hpp"

namespace vornctl {

namespace {

bool allDigits(const std::string& t) {
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

bool isDatePattern(const std::string& p) { return p.find_first_of("DMY") != std::string::npos; }

// One letter's digits out of a pattern's value ("DDMMYY", "251226", 'M' -> "12").
std::string part(const std::string& pattern, const std::string& value, char letter) {
  std::string r;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == letter) r += value[i];
  return r;
}

// Appends `,"text"`.
void csvField(std::string& line, const std::string& t) {
  line += ",\"";
  line += t;
  line += '"';
}

}  // namespace

std::optional<Layout> parseLayout(const std::string& text, std::string* why) {
  auto fail = [&](const std::string& m) -> std::optional<Layout> {
    if (why) *why = m;
    return std::nullopt;
  };
  Layout l;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    auto colon = item.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size())
      return fail("\"" + item + "\" is not NAME:DIGITS or NAME:PATTERN");
    Layout::Field f{item.substr(0, colon), item.substr(colon + 1), 0};
    if (allDigits(f.pattern)) {
      f.width = std::stoul(f.pattern.size() > 3 ? "0" : f.pattern);
      f.pattern.clear();
      if (f.width < 1 || f.width > 64) return fail("\"" + item + "\": a field has 1 to 64 digits");
    } else {
      if (f.pattern.find_first_not_of("DMYhms") != std::string::npos)
        return fail("\"" + item + "\": a pattern is made of D, M, Y (date) or h, m, s (time)");
      bool date = isDatePattern(f.pattern), time = f.pattern.find_first_of("hms") != std::string::npos;
      if (date && time) return fail("\"" + item + "\": a pattern is a date or a time, not both");
      auto count = [&](char c) { return std::count(f.pattern.begin(), f.pattern.end(), c); };
      if (date && (count('D') != 2 || count('M') != 2 || (count('Y') != 2 && count('Y') != 4)))
        return fail("\"" + item + "\": a date has DD, MM and YY or YYYY");
      if (time && (count('h') != 2 || count('m') != 2 || (count('s') != 0 && count('s') != 2)))
        return fail("\"" + item + "\": a time has hh, mm and perhaps ss");
      f.width = f.pattern.size();
    }
    for (const auto& g : l.fields)
      if (g.name == f.name && f.name != "-") return fail("field \"" + f.name + "\" is named twice");
    l.width += f.width;
    l.fields.push_back(std::move(f));
  }
  if (l.fields.empty()) return fail("no field given");
  return l;
}

Decoded decode(const Layout& layout, const std::string& digits) {
  Decoded d;
  d.fits = digits.size() == layout.width;
  if (!d.fits) return d;
  std::size_t at = 0;
  std::string date, time;
  for (const auto& f : layout.fields) {
    std::string v = digits.substr(at, f.width);
    at += f.width;
    if (f.name == "-") continue;
    if (!f.pattern.empty() && isDatePattern(f.pattern) && date.empty()) {
      std::string y = part(f.pattern, v, 'Y');
      date = (y.size() == 2 ? "20" + y : y) + "-" + part(f.pattern, v, 'M') + "-" + part(f.pattern, v, 'D');
    } else if (!f.pattern.empty() && time.empty()) {
      std::string s = part(f.pattern, v, 's');
      time = part(f.pattern, v, 'h') + ":" + part(f.pattern, v, 'm') + ":" + (s.empty() ? "00" : s);
    }
    d.fields.emplace_back(f.name, std::move(v));
  }
  if (!date.empty() && !time.empty()) d.timestamp = date + "T" + time;
  return d;
}

RecordFile::RecordFile(int fd, Format format, std::optional<Layout> layout, bool header, bool sync)
    : fd_(fd), format_(format), layout_(std::move(layout)), header_(header && format == Format::Csv), sync_(sync) {}

int RecordFile::gaps(int32_t clock) const {
  auto it = gaps_.find(clock);
  return it == gaps_.end() ? 0 : it->second;
}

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

void RecordFile::writeLine(const std::string& l) {
  std::size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot write the records: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  // A pipe or a terminal has nothing to sync.
  if (sync_ && ::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
    throw std::runtime_error(std::string("cannot sync the records to disk: ") + std::strerror(errno));
}

void RecordFile::store(int32_t clock, uint64_t, const std::string& digits) {
  std::optional<Decoded> d;
  if (layout_) {
    d = decode(*layout_, digits);
    if (!d->fits)
      std::cerr << "vornctl: clock " << clock << ": a record of " << digits.size() << " digits does not fit the "
                << layout_->width << " of the layout: written as digits only\n";
  }
  std::string out;
  if (header_) {
    out = "clock";
    if (!layout_) {
      out += ",record";
    } else {
      if (std::any_of(layout_->fields.begin(), layout_->fields.end(), [](const auto& f) { return !f.pattern.empty(); }))
        out += ",timestamp";
      for (const auto& f : layout_->fields)
        if (f.name != "-") {
          out += ',';
          out += f.name;
        }
      out += ",record";
    }
    out += "\n";
  }
  out += line(clock, digits, d ? &*d : nullptr);
  writeLine(out);
  header_ = false;
  if (d && d->fits) {
    for (const auto& [name, v] : d->fields) {
      if (name != "seq") continue;
      long long seq = std::stoll(v);
      auto last = lastSeq_.find(clock);
      if (last != lastSeq_.end() && seq != last->second.first + 1) {
        ++gaps_[clock];
        std::cerr << "vornctl: clock " << clock << ": sequence gap: " << v << " follows " << last->second.second
                  << "\n";
      }
      lastSeq_[clock] = {seq, v};
    }
  }
}

}  // namespace vornctl
