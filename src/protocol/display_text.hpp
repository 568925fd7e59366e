#pragma once
// Display text: the terminals show single-byte (ISO-8859-1) characters.

#include <string>
#include <string_view>

namespace vorn::protocol {

// The display bytes of a host's text, exactly 16: UTF-8 text becomes one byte
// per character (its code), padded with spaces or cut after the 16th
// character. A character above U+00FF fails with error 5. Text that is not
// valid UTF-8 is taken byte for byte.
std::string TextoDisplay(std::string_view texto);

}  // namespace vorn::protocol
