#pragma once
// Whether an SQLite database file is still the one that was opened. A file
// deleted or moved while it is open takes writes as before, but they go to
// an inode that no path names any more and are gone at the next start; a
// file copied or renamed over the path is not the one being written either.
// check() asks SQLite whether the path still names the inode of its own
// descriptor, and compares the path's device and inode with those it named
// at the open; once either differs it keeps refusing: only a new open, at the
// next start, is on the real file. (No descriptor of our own: closing one
// would drop the POSIX locks of every SQLite connection to the file in the
// process.)

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "log.hpp"
#include "storage.hpp"

namespace vornd {

class FileIdentity {
 public:
  // Called just after `db` opened `path` (and so created it). A database
  // with no file of its own (":memory:", "") is not watched.
  FileIdentity(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    if (path_.empty() || path_ == ":memory:") return;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) throw StorageError("cannot watch " + path_ + ": " + std::strerror(errno));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    watched_ = true;
    check();  // the file SQLite opened is the one the path named just now
  }

  // Throws StorageError, now and at every later call, when the path no
  // longer names the opened file.
  void check() {
    if (!watched_) return;
    if (!lost_.empty()) throw StorageError(lost_);
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
    struct stat st {};
    std::string why;
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return;  // cannot tell: the write says
      why = "no file at the path now";
    } else if (moved || st.st_dev != dev_ || st.st_ino != ino_) {
      why = "another file at the path now";
    } else {
      return;
    }
    lost_ = path_ + " was deleted or replaced while vornd ran (" + why + "); restart vornd on the real file";
    throw StorageError(lost_);
  }

 private:
  sqlite3* db_;
  std::string path_;
  bool watched_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string lost_;  // the cause, once seen
};

// Before an SQLite database at `path` is opened: when the file is gone but
// its log (-wal) or index (-shm) are still there, they are what a deleted
// database left. SQLite drops an old log it finds next to a new, empty file,
// and, while a reader still has the old file open, takes the old index for
// the new file's, whose first write then fails with a disk I/O error. The
// log is set aside under a name of its own, as it may hold the last records
// of the deleted file; the index holds nothing that is not in the log.
inline void setAsideLeftovers(const std::string& path) {
  if (path.empty() || path == ":memory:") return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  const std::string wal = path + "-wal", shm = path + "-shm";
  if (::stat(wal.c_str(), &st) == 0) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string aside = wal + ".lost-" + std::to_string(now.count());
    if (::rename(wal.c_str(), aside.c_str()) != 0)
      throw StorageError("cannot set aside " + wal + ", the log of a deleted " + path + ": " + std::strerror(errno));
    log(Warning, path + " is gone but its log was there: set aside as " + aside);
  }
  if (::unlink(shm.c_str()) != 0 && errno != ENOENT)
    throw StorageError("cannot remove " + shm + ", the index of a deleted " + path + ": " + std::strerror(errno));
}

}  // namespace vornd
