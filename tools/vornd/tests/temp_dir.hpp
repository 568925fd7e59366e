/*
 * The constructor creates a uniquely named directory, operator/ builds paths inside it, and the
 * destructor deletes the whole tree.
 */
#pragma once
// A fresh directory per test, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vornd::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vornd-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // With ec, a failed removal is not thrown from the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace vornd::test
