// Log lines: whatever a message holds, it is one line, and what it holds can
// be read back from the escapes.

#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vornd {
namespace {

TEST(Log, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "line a: open on /dev/ttyS0", "line a: open on /dev/ttyS0"},
      {"printable UTF-8 kept", "linha Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80",
       "linha Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a forged line", "reply 0\n<3>vornd: stopped", "reply 0\\n<3>vornd: stopped"},
      {"carriage return, tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL, ESC, DEL", std::string("x\0y\x1B[2Jz\x7F", 9), "x\\x00y\\x1B[2Jz\\x7F"},
      {"backslash doubled, so an escape cannot be faked", "C:\\n", "C:\\\\n"},
      {"C1 control (NEL)",
       "a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"line separator, bidi override",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xAE"
       "c",
       "a\\u2028b\\u202Ec"},
      {"stray continuation and lone lead byte", "\x80z\xC3", "\\x80z\\xC3"},
      {"overlong slash, surrogate, past U+10FFFF", "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
      {"truncated sequence then ASCII",
       "\xE2\x82"
       "A",
       "\\xE2\\x82A"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.what;
}

// What log() writes to standard error (journald's stream): one line per
// message, with its priority, whatever the message held.
TEST(Log, AMessageIsOneLineOnStandardError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(2);
  ASSERT_EQ(::dup2(p[1], 2), 2);
  log(Warning, "line a\n<3>line b: terminal 1: reply \"\x01\x02\"");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(p[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(got, "<4>line a\\n<3>line b: terminal 1: reply \"\\x01\\x02\"\n");
}

}  // namespace
}  // namespace vornd
