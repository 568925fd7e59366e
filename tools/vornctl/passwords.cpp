// Where a card password comes from, and reading it without showing it.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "commands.hpp"
#include "commands/field_digits.hpp"
#include "fields.hpp"

namespace vornctl {

using vorn::commands::PasswordDigits;

namespace {

// At most this much of a password's line is read: a longer one is wrong
// anyway, and a file with no line end (/dev/zero) must not fill the memory.
constexpr std::size_t LongestLine = 64;

std::string firstLine(std::istream& in) {
  std::string line;
  char c;
  while (line.size() < LongestLine && in.get(c) && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password typed on the controlling terminal, without echo; or read
// from `terminal` when one is given.
std::string promptPassword(std::istream* terminal) {
  if (terminal) {
    std::cerr << "Card password: " << std::flush;
    auto password = firstLine(*terminal);
    std::cerr << "\n";  // as on the terminal, where the typed line is not echoed
    return password;
  }
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Failure{ExitBadArguments, "--ask-password needs a terminal; use --password-file or --password-env"};
  termios saved{};
  bool echoing = ::tcgetattr(fd, &saved) == 0;
  if (echoing) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Card password: ";
  (void)!::write(fd, prompt, sizeof prompt - 1);
  std::string password;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r' && password.size() < LongestLine) password += c;
  (void)!::write(fd, "\n", 1);
  if (echoing) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return password;
}

}  // namespace

void addPasswordOptions(CLI::App* c, PasswordSource& p, const char* what) {
  auto group = c->add_option_group("password", "Where the password comes from (6 digits)");
  group->add_option("--password", p.value,
                    std::string("Password ") + what +
                        " (shown by ps and kept in the shell's history: "
                        "prefer the three below)");
  group->add_option("--password-file", p.file, "Read the password from the first line of this file");
  group->add_option("--password-env", p.env, "Read the password from this environment variable");
  group->add_flag("--ask-password", p.ask, "Ask for the password on the terminal, without echo");
  // One source at most. The group says so in the help; excludes between its
  // options would list them in an order that changes from run to run.
  group->require_option(0, 1);
}

std::string readPassword(const PasswordSource& p, const Globals& g) {
  std::string password = p.value == HiddenPassword ? g.commandLinePassword : p.value;
  const char* option = "--password";
  if (!p.file.empty()) {
    option = "--password-file";
    std::ifstream f(p.file);
    if (!f) throw Failure{ExitBadArguments, "--password-file: cannot read " + p.file + ": " + std::strerror(errno)};
    password = firstLine(f);
  } else if (!p.env.empty()) {
    option = "--password-env";
    const char* v = std::getenv(p.env.c_str());
    if (!v) throw Failure{ExitBadArguments, "--password-env: the variable " + p.env + " is not set"};
    password = v;
  } else if (p.ask) {
    option = "--ask-password";
    password = promptPassword(g.terminal);
  }
  bool ok = password.size() == PasswordDigits &&
            std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw Failure{ExitBadArguments, std::string(option) + ": the password must be exactly 6 digits 0-9"};
  return password;
}

}  // namespace vornctl
