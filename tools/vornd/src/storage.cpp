/*
 * Walks a query's records in batches by id on top of the backend's records(), finds a page's end
 * with the same walk, and works out the name of the site's time zone.
 */
#include "storage.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace vornd {

namespace {

// Records read at a time by eachRecord(): enough to make each read's cost
// small beside its rows, few enough to keep a batch's memory small.
constexpr std::size_t kBatch = 1000;

}  // namespace

void Storage::eachRecord(const RecordQuery& q, const std::function<bool(const Record&)>& each) {
  RecordQuery batch = q;
  std::size_t left = q.limit;
  while (left > 0) {
    batch.limit = std::min(left, kBatch);
    const std::vector<Record> rows = records(batch);
    for (const Record& r : rows)
      if (!each(r)) return;
    // A short batch means nothing more matches. An empty one is short too, so rows.back() below
    // has a record to read.
    if (rows.size() < batch.limit) return;
    left -= rows.size();
    batch.after_id = rows.back().id;
  }
}

PageEnd Storage::pageEnd(const RecordQuery& q) {
  PageEnd end;
  std::size_t seen = 0;
  RecordQuery probe = q;
  // Asks for one record beyond the page: with a limit of 2 and 3 matches, the third sets cut and
  // last_id stays the second's.
  if (probe.limit < SIZE_MAX) ++probe.limit;
  eachRecord(probe, [&](const Record& r) {
    if (seen == q.limit) {
      end.cut = true;
      return false;
    }
    ++seen;
    end.last_id = r.id;
    return true;
  });
  return end;
}

std::string siteTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
  std::ifstream debian("/etc/timezone");
  std::string name;
  if (debian && std::getline(debian, name) && !name.empty()) return name;
  char link[4096];
  const ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
  if (n > 0) {
    const std::string target(link, static_cast<std::size_t>(n));
    const auto at = target.find("zoneinfo/");
    // Skips the 9 characters of "zoneinfo/", leaving a name like "Europe/Rome".
    if (at != std::string::npos) return target.substr(at + 9);
  }
  return "UTC";
}

}  // namespace vornd
