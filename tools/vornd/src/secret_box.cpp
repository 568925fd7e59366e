/*
 * Loads or creates a 32-byte key, and uses it to turn text into an encrypted, printable value and
 * back. A box is built from a key, usually through fromFile(), and its constructor starts
 * libsodium before seal() or open() can run; makeKeyFile() has no box and starts it itself. Copies
 * of the key are overwritten once they have served, and failures are reported as SecretError.
 */
#include "secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace vornd {

namespace {

constexpr std::string_view kPrefix = "sb1:";

void initSodium() {
  // Runs once and keeps the result. sodium_init() gives 1 when the library was already started, so
  // only a negative value is a failure.
  static const int ready = sodium_init();
  if (ready < 0) throw SecretError("libsodium could not be initialised");
}

std::string toHex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes capitals too, though toHex() writes small letters. On false, the output may hold the bytes
// read so far.
bool fromHex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

SecretBox::SecretBox(const Key& key) : key_(key) { initSodium(); }

// sodium_memzero() is used because a compiler may drop a plain memset() on memory about to go
// away. A moved-from box still has its own copy of the array, and wipes it here as well.
SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

SecretBox SecretBox::fromFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the open
  // descriptor, so they concern the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SecretError(sysError("secret key file", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw SecretError(sysError("secret key file", path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SecretError("secret key file " + path + ": not a regular file");
  }
  // The mask covers the group and other bits: 0640 leaves 040 and is refused, 0600 and 0400 leave
  // 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    throw SecretError("secret key file " + path + ": readable or writable by group or others (chmod 600 it)");
  }
  // Larger than either accepted form, so a file that is too long shows as such instead of being
  // cut to a valid length.
  unsigned char buf[130];
  std::size_t n = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf + n, sizeof buf - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      throw SecretError(sysError("secret key file", path));
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
    if (n == sizeof buf) break;
  }
  ::close(fd);
  Key key{};
  std::string_view text(reinterpret_cast<const char*>(buf), n);
  std::vector<unsigned char> hex;
  // Tested before line ends are trimmed, since a raw key may itself end in a newline byte.
  if (n == kKeyBytes) {
    std::memcpy(key.data(), buf, kKeyBytes);
  } else {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() != 2 * kKeyBytes || !fromHex(text, hex)) {
      sodium_memzero(buf, sizeof buf);
      throw SecretError("secret key file " + path + ": must hold 32 bytes, raw or as 64 hex digits");
    }
    std::memcpy(key.data(), hex.data(), kKeyBytes);
    sodium_memzero(hex.data(), hex.size());
  }
  sodium_memzero(buf, sizeof buf);
  SecretBox box(key);
  sodium_memzero(key.data(), key.size());
  return box;
}

void SecretBox::makeKeyFile(const std::string& path) {
  initSodium();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw SecretError(sysError("cannot create the secret key file", path));
  Key key{};
  randombytes_buf(key.data(), key.size());
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sodium_memzero(key.data(), key.size());
      ::close(fd);
      ::unlink(path.c_str());
      throw SecretError(sysError("cannot write the secret key file", path));
    }
    done += static_cast<std::size_t>(n);
  }
  sodium_memzero(key.data(), key.size());
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // A file that may be incomplete is removed, as O_EXCL would otherwise make the next attempt
  // fail.
  if (!synced) {
    ::unlink(path.c_str());
    throw SecretError(sysError("cannot write the secret key file", path));
  }
}

std::string SecretBox::seal(const std::string& plain) const {
  // Nonce, tag and ciphertext lie in one buffer. With 24 and 16 bytes for the first two, a 5-byte
  // text takes 45 bytes, or 94 characters with prefix and hex.
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = out.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key_.data());
  return std::string(kPrefix) + toHex(out.data(), out.size());
}

std::string SecretBox::open(const std::string& sealed) const {
  std::vector<unsigned char> bytes;
  // looksSealed() must come first: its minimum length keeps the two subtractions below from
  // wrapping.
  if (!looksSealed(sealed) || !fromHex(std::string_view(sealed).substr(kPrefix.size()), bytes))
    throw SecretError("not a sealed value");
  std::size_t cipher = bytes.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked before anything is decrypted, so altered data gives an exception and no
  // text.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 bytes.data() + crypto_secretbox_NONCEBYTES, cipher, bytes.data(), key_.data()) != 0)
    throw SecretError("a sealed value does not open with this key (another key, or altered)");
  return plain;
}

bool SecretBox::looksSealed(const std::string& value) {
  // The shortest value is that of an empty text: 4 + 2 * 40 = 84 characters. Whether the rest is
  // hex is left to open().
  return value.size() >= kPrefix.size() + 2 * (crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) &&
         value.compare(0, kPrefix.size(), kPrefix) == 0;
}

}  // namespace vornd
