#pragma once
// Who holds a device: the process whose flock() on it is listed in
// /proc/locks, named by its /proc/<pid>/comm. Only for a clearer message
// when a port is busy; nothing depends on it being found.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vorn::platform {

struct LockOwner {
  pid_t pid = 0;
  std::string name;  // the process's command name; empty when it cannot be read
};

// The pid of the process holding an flock() on the file with device
// (major, minor) and inode `inode`, from text laid out as /proc/locks is
// ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"); nothing when no such
// lock is listed or its pid is not known there (0 or -1: another namespace).
std::optional<pid_t> flockHolder(std::string_view locks, unsigned major, unsigned minor, uint64_t inode);

// Who holds an flock() on `path`; nothing when that cannot be told.
std::optional<LockOwner> lockOwner(const std::string& path);

// "<path> is in use by vornd (pid 1234)", or "... by another program" when
// the holder is not known.
std::string busyMessage(const std::string& path);

}  // namespace vorn::platform
