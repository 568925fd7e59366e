#pragma once
// Whether a database file is still the one that was opened. A file deleted
// or moved while it is open takes writes as before, but they go to an inode
// that no path names any more and are gone at the next start; a file copied
// or renamed over the path is not the one being written either. check()
// compares the path's device and inode with those of a descriptor kept on
// the opened file, and that file's link count, and once it has seen either
// it keeps refusing: only a new open, at the next start, is on the real file.

#include <fcntl.h>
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
  // Called just after the database opened `path` (and so created it). A
  // path that names no file of its own (":memory:", "") is not watched.
  explicit FileIdentity(std::string path) : path_(std::move(path)) {
    if (path_.empty() || path_ == ":memory:") return;
    // Read-only and kept open until the database is closed: closing a
    // second descriptor on the file would drop the database's own locks.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw StorageError("cannot watch " + path_ + ": " + std::strerror(errno));
  }
  ~FileIdentity() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileIdentity(const FileIdentity&) = delete;
  FileIdentity& operator=(const FileIdentity&) = delete;

  // Throws StorageError, now and at every later call, when the path no
  // longer names the opened file.
  void check() {
    if (fd_ < 0) return;
    if (!lost_.empty()) throw StorageError(lost_);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) != 0) return;  // not a verdict on the file: the write says
    std::string why;
    if (::stat(path_.c_str(), &named) == 0) {
      if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) return;
      why = "replaced";
    } else if (errno == ENOENT || errno == ENOTDIR) {
      why = opened.st_nlink == 0 ? "deleted" : "moved away";
    } else {
      return;  // cannot tell: the write says
    }
    lost_ = path_ + " was deleted or replaced while vornd ran (" + why + "); restart vornd on the real file";
    throw StorageError(lost_);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string lost_;  // the cause, once seen
};

// Before an SQLite database at `path` is opened: when the file is gone but
// its log (-wal) or index (-shm) are still there, they are what a deleted
// database left. SQLite drops an old log it finds next to a new, empty file,
// and takes an old index for the new file's (whose first write then fails
// when a reader still has the old file open). The log is set aside under a
// name of its own, as it may hold the last records of the deleted file; the
// index holds nothing that is not in the log.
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
