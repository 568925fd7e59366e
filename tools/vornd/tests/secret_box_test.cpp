/*
 * Checks that sealed text opens only with its own key and unaltered, and which key files are
 * accepted. The tests share two helpers: one writes a key file with an exact mode, the other
 * changes one character of a sealed value. Key files are compared by sealing with one box and
 * opening with another, since that works only if both hold the same key.
 */
#include "secret_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.hpp"

namespace vornd {
namespace {

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // chmod, which sets the mode whatever the umask.
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

SecretBox::Key keyOf(unsigned char fill) {
  SecretBox::Key k{};
  k.fill(fill);
  return k;
}

std::string flipOne(std::string sealed, std::size_t at) {
  char& c = sealed[at];
  // The result always differs and stays a hex digit: '0' becomes '1', anything else, such as 'a',
  // becomes '0'.
  c = c == '0' ? '1' : '0';
  return sealed;
}

TEST(SecretBox, SealsEachTimeAnewAndOpensOnlyWithItsKeyUnaltered) {
  SecretBox box(keyOf(7));
  const std::string password = "123456";
  std::string a = box.seal(password), b = box.seal(password);
  EXPECT_NE(a, b) << "a fresh nonce each time";
  EXPECT_EQ(a.find(password), std::string::npos);
  EXPECT_TRUE(SecretBox::looksSealed(a));
  EXPECT_FALSE(SecretBox::looksSealed(password));
  EXPECT_EQ(box.open(a), password);
  EXPECT_EQ(box.open(b), password);
  EXPECT_EQ(box.open(box.seal("")), "");

  SecretBox other(keyOf(8));
  EXPECT_THROW(other.open(a), SecretError);
  // A changed nonce, tag or ciphertext byte; a cut value; no value of ours.
  for (std::size_t at : {std::size_t{4}, std::size_t{4 + 48}, std::size_t{4 + 48 + 32}, a.size() - 1})
    EXPECT_THROW(box.open(flipOne(a, at)), SecretError) << "flipped at " << at;
  // Two characters fewer is one whole hex byte, so the length stays even.
  EXPECT_THROW(box.open(a.substr(0, a.size() - 2)), SecretError);
  EXPECT_THROW(box.open("123456"), SecretError);
}

TEST(SecretBox, KeyFileTakesRawOrHexAndRefusesBadOnes) {
  test::TempDir dir;
  std::string raw(32, '\x01');
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  writeFile(dir / "raw", raw, 0600);
  // The trailing newline and the read-only mode must both be accepted.
  writeFile(dir / "hex", hex + "\n", 0400);
  std::string sealed = SecretBox::fromFile(dir / "raw").seal("654321");
  EXPECT_EQ(SecretBox::fromFile(dir / "hex").open(sealed), "654321") << "the same key in both forms";

  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* says;
  };
  // Each mode adds one permission bit to 0600; the sizes miss 32 by one, and 64 times 'g' has the
  // length of a hex key but no hex digits.
  const Case cases[] = {
      {"group-readable", raw, 0640, "group or others"}, {"world-readable", raw, 0604, "group or others"},
      {"group-writable", raw, 0620, "group or others"}, {"short", std::string(31, 'x'), 0600, "32 bytes"},
      {"long", std::string(33, 'x'), 0600, "32 bytes"}, {"not hex", std::string(64, 'g'), 0600, "32 bytes"},
  };
  for (const Case& c : cases) {
    writeFile(dir / c.name, c.bytes, c.mode);
    try {
      SecretBox::fromFile(dir / c.name);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const SecretError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(dir / c.name), std::string::npos) << "names the file";
    }
  }
  EXPECT_THROW(SecretBox::fromFile(dir / "missing"), SecretError);
}

TEST(SecretBox, MakesAPrivateKeyFileAndNeverOverwritesOne) {
  test::TempDir dir;
  std::string path = dir / "key";
  SecretBox::makeKeyFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Sealed before the second makeKeyFile, so opening it afterwards fails if the key was replaced.
  std::string sealed = SecretBox::fromFile(path).seal("000001");
  EXPECT_THROW(SecretBox::makeKeyFile(path), SecretError);
  EXPECT_EQ(SecretBox::fromFile(path).open(sealed), "000001") << "the key was kept";
}

}  // namespace
}  // namespace vornd
