/*
 * Finds the process behind a busy port by matching the path's file against the lock list, then
 * words the message. A step that fails yields nothing, which only makes the message vaguer.
 */
#include "platform/lock_owner.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace vorn::platform {

namespace {

// The words are views into line, so the text behind it must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) w.push_back(line.substr(start, i - start));
  }
  return w;
}

// The whole text must be a number: "12x" fails although from_chars reads 12 from it, and so does
// empty text.
template <typename T>
bool number(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "MAJOR:MINOR:INODE", the device numbers in hexadecimal, the inode in decimal.
bool sameFile(std::string_view id, unsigned major, unsigned minor, uint64_t inode) {
  auto first = id.find(':');
  auto second = first == std::string_view::npos ? first : id.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned ma = 0, mi = 0;
  uint64_t ino = 0;
  // "08:10:87" is major 8, minor 16, inode 87.
  return number(id.substr(0, first), ma, 16) && number(id.substr(first + 1, second - first - 1), mi, 16) &&
         number(id.substr(second + 1), ino) && ma == major && mi == minor && ino == inode;
}

}  // namespace

std::optional<pid_t> flockHolder(std::string_view locks, unsigned major, unsigned minor, uint64_t inode) {
  while (!locks.empty()) {
    auto end = locks.find('\n');
    // On a last line without a newline end is npos, and substr takes all that is left.
    std::string_view line = locks.substr(0, end);
    locks = end == std::string_view::npos ? std::string_view{} : locks.substr(end + 1);
    // A lock someone waits for is listed as "-> FLOCK ...": not the holder.
    auto w = words(line);
    // Counted from 0, word 4 is the pid and word 5 the file's identity.
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    if (!sameFile(w[5], major, minor, inode)) continue;
    pid_t pid = 0;
    // A matching line without a usable pid does not end the search.
    if (number(w[4], pid) && pid > 0) return pid;
  }
  return std::nullopt;
}

std::optional<LockOwner> lockOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // st_dev, not st_rdev: the list identifies the locked inode by the filesystem it lives on, not
  // by the device the node stands for.
  auto pid = flockHolder(text.str(), ::major(st.st_dev), ::minor(st.st_dev), st.st_ino);
  if (!pid) return std::nullopt;
  LockOwner owner{*pid, {}};
  std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
  // If the process has ended meanwhile, nothing is read and the name stays empty.
  std::getline(comm, owner.name);
  return owner;
}

std::string busyMessage(const std::string& path) {
  auto owner = lockOwner(path);
  if (!owner) return path + " is in use by another program";
  std::string who = owner->name.empty() ? "another program" : owner->name;
  return path + " is in use by " + who + " (pid " + std::to_string(owner->pid) + ")";
}

}  // namespace vorn::platform
