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

namespace vornctl {

namespace {

// Appends `,"text"`, kept from reading as a formula.
void csvField(std::string& line, const std::string& t) {
  line += ',';
  line += vorn::layout::csvCell(t);
}

}  // namespace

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
          out += vorn::layout::csvHeaderCell(f.name);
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
