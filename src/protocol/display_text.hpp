#pragma once
// Display text: the terminals show single-byte (ISO-8859-1) characters.

#include <string>
#include <string_view>

namespace vorn::protocol {

// The display bytes of a host's text, exactly 16. Only the first 16
// characters are read, so what lies beyond them (however long, whatever its
// bytes) changes nothing. Each character is taken by what it is: a
// well-formed UTF-8 sequence up to U+00FF becomes the one byte of its code;
// a byte that does not start one is taken as that one byte (ISO-8859-1
// text). A shorter text is filled with blanks. Error 5 for a character above
// U+00FF or a NUL among the 16.
std::string displayBytes(std::string_view text);

}  // namespace vorn::protocol
