// A build without libpq: PostgreSQL is refused when the storage is opened.

#include "storage.hpp"

namespace vornd {

std::unique_ptr<Storage> openPostgres(const std::string&, const std::string&) {
  throw StorageError("database.kind: this vornd was built without PostgreSQL (libpq); use \"sqlite\"");
}

}  // namespace vornd
