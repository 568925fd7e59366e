#pragma once
// How vornd's connections to PostgreSQL are made.

#include <string>
#include <utility>
#include <vector>

namespace vornd {

// The keywords and values given to PQconnectdbParams (with expand_dbname)
// for a conninfo: vornd's time-outs and keepalives first, the conninfo as
// dbname after them, so that what it sets wins, then the server options
// with a statement_timeout added unless the conninfo's options (or, without
// them, PGOPTIONS) set one.
std::vector<std::pair<std::string, std::string>> connectionParams(const std::string& conninfo);

// connectionParams() as libpq's two null-ended arrays.
struct ConnectionArrays {
  explicit ConnectionArrays(const std::string& conninfo) : params(connectionParams(conninfo)) {
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
  }
  ConnectionArrays(const ConnectionArrays&) = delete;  // the arrays point into `params`
  ConnectionArrays& operator=(const ConnectionArrays&) = delete;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<const char*> keys, values;
};

}  // namespace vornd
