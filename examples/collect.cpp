// Collects every record of one terminal into a file: none lost, none
// deleted, each written and synced before the next is asked for.
// Usage: collect DEVICE CLOCK FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vorn/error.hpp>

namespace {

// The sink: the record is durable when store() returns; a throw stops the run.
class ToFile : public vorn::RecordSink {
 public:
  explicit ToFile(int fd) : fd_(fd) {}

  void store(int32_t, uint64_t, const std::string& digits) override {
    const std::string line = digits + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_) != 0) throw std::runtime_error(std::string("fdatasync: ") + std::strerror(errno));
  }

 private:
  int fd_;
};

int run(const std::string& device, int32_t clock, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "collect: " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  int status = 1;
  try {
    vorn::cVornDll line;
    if (!line.InitComPort(device, 9600, "N", 8, "1")) {
      // 8002 no such port, 8005 busy, 8008 permission denied, ...
      const vorn::OpenError why = line.lastOpenError();
      std::cerr << "collect: cannot open " << device << ": " << why.message << " (" << why.number << ")\n";
    } else {
      ToFile sink(fd);
      const vorn::CollectionResult r = vorn::collect(line, clock, vorn::CollectionMode::Keeping, sink);
      std::cerr << "collect: " << r.stored << " records stored; " << r.message << "\n";
      if (r.end == vorn::CollectionResult::End::Done) status = 0;
    }
  } catch (const vorn::Error& e) {  // misuse, or a line lost while a command ran
    std::cerr << "collect: " << e.what() << "\n";
  }
  if (::close(fd) != 0) {
    std::cerr << "collect: " << path << ": " << std::strerror(errno) << "\n";
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: collect DEVICE CLOCK FILE\n";
    return 2;
  }
  char* end = nullptr;
  const long clock = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || clock < 0 || clock > 32) {
    std::cerr << "collect: " << argv[2] << " is no terminal address (0 to 32)\n";
    return 2;
  }
  return run(argv[1], static_cast<int32_t>(clock), argv[3]);
}
