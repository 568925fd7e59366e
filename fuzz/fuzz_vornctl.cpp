// vornctl in process. Any argument vector parses and checks without an
// abort, an escaping exception or an exit status outside 0, 1 and 2; one
// that parses, or that names a password, then runs against terminals that
// answer every frame at once (no reply time-out is ever waited out), ending
// with a documented exit status. The rest of the input is a password file,
// what is typed on the terminal (a password asked for, then the answer to a
// destructive command's question) and the terminals' answers. A refusal
// always says something, and a password never shows: what vornctl writes
// (standard output, standard error, the trace) is the same whatever its
// digits.
//
// Input: ARG \0 ARG \0 ... [\x1E password file [\x1E typed [\x1E answers]]]
// The argument PWFILE names the password file, and the variable PW holds
// its first line. Records and --out go to /dev/null.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "run.hpp"
#include "support/null_device.hpp"
#include "support/wire.hpp"

namespace {

struct Input {
  std::vector<std::string> args{"vornctl"};
  std::string file, typed, answers;
};

// Terminals that answer each frame at once from the address it went to:
// each byte of `answers` picks the next answer (an acknowledge, which is
// also "no data"; a refusal; or digits, a status or a record), and an
// acknowledge once they run out.
class AnsweringDevice final : public vorn::test::NullDevice {
 public:
  explicit AnsweringDevice(std::string answers) : answers_(std::move(answers)) {}
  void write(std::string_view q) override {
    const uint8_t address = q.size() > 1 ? static_cast<uint8_t>(q[1]) : 0;
    switch (next() % 3) {
      case 0: deliver(vorn::wire::frame(address, 0x0F)); break;
      case 1: deliver(vorn::wire::frame(address, 0x0E)); break;
      default: {
        std::string digits;
        for (int n = next() % 20; n > 0; --n) {
          int v = next() % 100;
          digits += static_cast<char>(v / 10 * 16 + v % 10);
        }
        deliver(vorn::wire::frame(address, 0x00, digits));
      }
    }
  }

 private:
  unsigned char next() { return at_ < answers_.size() ? static_cast<unsigned char>(answers_[at_++]) : 0; }
  std::string answers_;
  std::size_t at_ = 0;
};

Input split(const uint8_t* data, size_t size) {
  Input in;
  std::string current;
  size_t i = 0;
  for (; i < size && data[i] != 0x1E; ++i) {
    if (in.args.size() >= 24) continue;
    if (data[i] == 0) {
      in.args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && in.args.size() < 24) in.args.push_back(current);
  std::string* part = &in.file;
  for (++i; i < size; ++i) {
    if (data[i] == 0x1E && part == &in.file) part = &in.typed;
    else if (data[i] == 0x1E && part == &in.typed) part = &in.answers;
    else *part += static_cast<char>(data[i]);
  }
  return in;
}

bool isPasswordOption(const std::string& a) { return a.rfind("--password", 0) == 0 || a == "--ask-password"; }

// Every digit of the password's sources moved by five: another password of
// the same shape, so that everything else about the run stays the same.
std::string otherDigits(std::string s) {
  for (char& c : s)
    if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 5) % 10);
  return s;
}

Input withOtherPassword(Input in) {
  in.file = otherDigits(in.file);
  in.typed = otherDigits(in.typed);
  for (std::size_t i = 1; i < in.args.size(); ++i) {
    if (in.args[i] == "--password" && i + 1 < in.args.size()) in.args[i + 1] = otherDigits(in.args[i + 1]);
    else if (in.args[i].rfind("--password=", 0) == 0) in.args[i] = otherDigits(in.args[i]);
  }
  return in;
}

// The password file, in memory: a path that reads the input's bytes.
std::string passwordFile(const std::string& content) {
  static int fd = ::memfd_create("vornctl-password", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
    std::abort();
  return "/proc/self/fd/" + std::to_string(fd);
}

struct Outcome {
  int code;
  std::string out, err;
};

Outcome runOnce(Input in, vornctl::Stage stage) {
  const std::string file = passwordFile(in.file);
  for (std::size_t i = 1; i < in.args.size(); ++i) {
    if (in.args[i] == "PWFILE") in.args[i] = file;
    if (in.args[i] == "--out" && i + 1 < in.args.size()) in.args[i + 1] = "/dev/null";
    else if (in.args[i].rfind("--out=", 0) == 0) in.args[i] = "--out=/dev/null";
  }
  ::setenv("PW", in.file.substr(0, in.file.find('\n')).c_str(), 1);
  std::vector<char*> argv;
  for (auto& a : in.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::istringstream typed(in.typed);
  vornctl::Environment env;
  env.device = [&in] { return std::make_unique<AnsweringDevice>(in.answers); };
  env.terminal = &typed;
  env.offline = false;  // the demo's simulator, the system's ports: not here

  // Fresh streams for each run: one left failed would hide the next run's output.
  std::ostringstream out, err;
  auto* o = std::cout.rdbuf(out.rdbuf());
  auto* e = std::cerr.rdbuf(err.rdbuf());
  // Records are written to descriptor 1 itself.
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = ::dup(1);
  ::dup2(null, 1);
  int code = vornctl::run(static_cast<int>(in.args.size()), argv.data(), stage, env);
  ::dup2(saved, 1);
  ::close(saved);
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  return {code, out.str(), err.str()};
}

// The text without the trace's time stamps ("12:34:56.789 ").
std::string withoutTimes(const std::string& text) {
  std::string r;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    bool stamped = l.size() > 13 && l[2] == ':' && l[5] == ':' && l[8] == '.' && l[12] == ' ';
    r += stamped ? l.substr(13) : l;
    r += '\n';
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = split(data, size);
  bool password = false;
  for (const auto& a : in.args) password = password || isPasswordOption(a);

  // Parsing ends done (0), nothing to do (1) or bad arguments (2), and a
  // refusal says why.
  auto parsed = runOnce(in, vornctl::Stage::ParseOnly);
  if (parsed.code != 0 && parsed.code != 1 && parsed.code != 2) std::abort();
  if (parsed.code == 2 && parsed.err.empty() && parsed.out.empty()) std::abort();
  if (parsed.code != 0 && !password) return 0;

  // Run: a documented exit status (no signal stops a run in process).
  auto ran = runOnce(in, vornctl::Stage::All);
  if (ran.code < 0 || ran.code > 7) std::abort();
  if (ran.code == 2 && ran.err.empty() && ran.out.empty()) std::abort();
  if (!password) return 0;

  // Nothing written depends on the password.
  const Input changed = withOtherPassword(in);
  auto other = runOnce(changed, vornctl::Stage::All);
  if (other.code != ran.code || withoutTimes(other.out) != withoutTimes(ran.out) ||
      withoutTimes(other.err) != withoutTimes(ran.err)) {
    // Which, not what: the text would show the password.
    std::cerr << "a password shows: exit " << ran.code << " or " << other.code << ", standard output "
              << (withoutTimes(other.out) == withoutTimes(ran.out) ? "the same" : "differs") << ", standard error "
              << (withoutTimes(other.err) == withoutTimes(ran.err) ? "the same" : "differs") << "\n";
    std::abort();
  }
  return 0;
}
