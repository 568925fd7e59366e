#pragma once
// Card passwords at rest: sealed with a key only the service user can read
// (libsodium's crypto_secretbox, XSalsa20-Poly1305, a random nonce for each
// value), so that the store, its backups and a copy of it hold no password
// in the clear. The key never leaves this process; what is stored is
// "sb1:" then the nonce, the tag and the ciphertext, in hex.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vornd {

class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  using Key = std::array<unsigned char, kKeyBytes>;

  explicit SecretBox(const Key& key);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;
  SecretBox(SecretBox&&) = default;

  // Reads the key: 32 bytes, raw, or as 64 hex digits (a newline after them
  // allowed). Throws SecretError, naming the path and what is wrong: missing,
  // not a regular file, readable or writable by group or others, of another
  // size or form.
  static SecretBox fromFile(const std::string& path);
  // Writes a new random key (raw bytes) to `path`, mode 0600, refusing to
  // overwrite a file that exists. Throws SecretError.
  static void makeKeyFile(const std::string& path);

  // A new sealing each time, even of the same text.
  std::string seal(const std::string& plain) const;
  // Throws SecretError for a value that is not one of ours, was altered, or
  // was sealed with another key.
  std::string open(const std::string& sealed) const;
  // Whether a stored value has the form seal() gives (it may still fail to open).
  static bool looksSealed(const std::string& value);

 private:
  Key key_;
};

}  // namespace vornd
