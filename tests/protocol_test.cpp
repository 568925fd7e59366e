// Frame codec, numeric helpers, reply parser and display text: pure code.

#include <gtest/gtest.h>

#include <vorn/cVornDll.hpp>

#include "protocol/display_text.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"
#include "support/error_of.hpp"
#include "support/hex.hpp"

namespace vorn::protocol {
namespace {

using test::hex;
using test::reply;
using test::toHex;

// Pins the shared helper to RuntimeError, so the tests below compare plain numbers. In this file 5
// goes with a value that does not fit the field it is meant for, and 6 with a length or number
// beyond an integer limit.
int errorNumber(const std::function<void()>& f) { return test::errorOf<RuntimeError>(f); }

// The address goes out in BCD but the command as a plain byte. For clock 12 and command 14 the
// bytes are 12, 0E and length 00, and their XOR, 1C, is the checksum. For clock 159 the address
// byte is F9, which the 7-bit mask turns into checksum 79.
TEST(Codec, FrameExamples) {
  struct Case {
    int clock, command;
    const char* frame;
  } cases[] = {
      {5, 31, "FE 05 1F 00 1A F0"},  {0, 14, "FE 00 0E 00 0E F0"},  {32, 2, "FE 32 02 00 30 F0"},
      {12, 14, "FE 12 0E 00 1C F0"}, {159, 0, "FE F9 00 00 79 F0"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(bareFrame(c.clock, c.command)), c.frame) << c.clock;
}

TEST(Codec, ChecksumIsMaskedTo7Bits) {
  EXPECT_EQ(toHex(checksumOf(hex("FE"))), "7E");
  EXPECT_EQ(toHex(checksumOf(hex("05 1F 00"))), "1A");
  EXPECT_EQ(checksumOf(""), std::string(1, '\0'));
  // The limit lies on the largest signed 16-bit value: 32768 bytes fail, while the 32767 of the
  // next check still pass.
  EXPECT_EQ(errorNumber([] { checksumOf(std::string(32768, 'a')); }), 6);
  EXPECT_NO_THROW(checksumOf(std::string(32767, 'a')));
}

// Only the units are held to a decimal digit; the tens may fill the whole nibble. So 150 gives
// tens 15 and units 0, byte F0, and 159 is the last number that fits. From 160 the tens would need
// a fifth bit.
TEST(Codec, BcdOfANumber) {
  struct Case {
    int32_t number;
    int byte;  // -1: fails with `error`
    int error;
  } cases[] = {
      {0, 0x00, 0},   {7, 0x07, 0},       {32, 0x32, 0},      {45, 0x45, 0}, {99, 0x99, 0},
      {100, 0xA0, 0}, {150, 0xF0, 0},     {159, 0xF9, 0},     {160, -1, 5},  {-1, -1, 5},
      {-10, -1, 5},   {INT32_MAX, -1, 6}, {INT32_MIN, -1, 6}, {1000, -1, 5},
  };
  for (const auto& c : cases) {
    if (c.byte < 0) {
      EXPECT_EQ(errorNumber([&] { bcdByte(c.number); }), c.error) << c.number;
    } else {
      EXPECT_EQ(static_cast<unsigned char>(bcdByte(c.number)[0]), c.byte) << c.number;
    }
  }
}

TEST(Codec, ErrorMessagesSayWhatWasWrong) {
  // The number alone would not show which argument was refused, so this test catches the exception
  // itself and looks for the offending address in the text.
  try {
    bareFrame(160, 1);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 5);
    EXPECT_NE(std::string(e.what()).find("clock address 160"), std::string::npos) << e.what();
  }
}

// Each nibble becomes the character '0' plus its value, without a check for decimal digits. Nibble
// A therefore reads as ':' and F as '?', the characters that follow '9' in ASCII.
TEST(Codec, BcdDigitsAreNotHex) {
  EXPECT_EQ(nibbleDigits(hex("00 99 FF")), "0099??");
  EXPECT_EQ(nibbleDigits(hex("12 3A")), "123:");
  EXPECT_EQ(nibbleDigits(""), "");
}

TEST(Codec, WireForms) {
  EXPECT_EQ(plainByte(16, "x"), '\x10');
  EXPECT_EQ(errorNumber([] { plainByte(256, "x"); }), 5);
  EXPECT_EQ(errorNumber([] { plainByte(-2, "x"); }), 5);
  // Here -1 means the byte is left out, giving an empty string rather than a zero byte. Other
  // negative values are still errors, as -2 shows.
  EXPECT_EQ(optionalByte(-1, "x"), "");
  EXPECT_EQ(optionalByte(1, "x"), "\x01");
  EXPECT_EQ(errorNumber([] { optionalByte(-2, "x"); }), 5);
  EXPECT_EQ(static_cast<unsigned char>(nibblePair(2, 1, "x")), 0x21);
  EXPECT_EQ(static_cast<unsigned char>(nibblePair(1, 1, "x")), 0x11);
  EXPECT_EQ(static_cast<unsigned char>(nibblePair(0, 16, "x")), 0x10);  // spills into the high half
  // The pair is first * 16 + second, and only the sum has to fit a byte: 16 * 16 + 0 and 15 * 16 +
  // 16 both give 256 and fail.
  EXPECT_EQ(errorNumber([] { nibblePair(16, 0, "x"); }), 5);
  EXPECT_EQ(errorNumber([] { nibblePair(15, 16, "x"); }), 5);
  // 0x7FFFFFF * 16 still fits in 32 bits, but adding INT32_MAX does not, so the error is 6 and not
  // the 5 of a sum that is merely too big for a byte.
  EXPECT_EQ(errorNumber([] { nibblePair(0x7FFFFFF, INT32_MAX, "x"); }), 6);
}

TEST(Util, shiftLeft32) {
  EXPECT_EQ(shiftLeft32(1, 4), 16);
  EXPECT_EQ(shiftLeft32(15, 4), 240);
  EXPECT_EQ(shiftLeft32(16, 4), 256);
  EXPECT_EQ(shiftLeft32(-1, 4), -16);
  // Bits pushed past the top are dropped without an error: 2^27 moved by 4 lands on the sign bit,
  // and 2^28 leaves nothing.
  EXPECT_EQ(shiftLeft32(1 << 27, 4), INT32_MIN);
  EXPECT_EQ(shiftLeft32(1 << 28, 4), 0);
}

TEST(Util, LeapYears) {
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_FALSE(isLeapYear(2100));
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_FALSE(isLeapYear(2023));
  // 40000 is divisible by 400, so the calendar rule alone would accept it.
  EXPECT_FALSE(isLeapYear(40000));  // not a 16-bit year
  // 1900 and 2100 are not leap years, so the count runs on through them: 2100 is 4 years after
  // 2096, and 2103 is 7. It returns to 0 in 2104.
  struct Case {
    int year, years;
  } cases[] = {{2000, 0}, {2001, 1}, {2003, 3}, {1900, 4}, {2100, 4}, {2101, 5}, {2103, 7}, {2104, 0}};
  for (const auto& c : cases) EXPECT_EQ(yearsSinceLeapYear(c.year), c.years) << c.year;
}

// --- The parser ------------------------------------------------------------

TEST(DisplayText, PadsCutsAndMapsToSingleBytes) {
  EXPECT_EQ(displayBytes(""), std::string(16, ' '));
  EXPECT_EQ(displayBytes("BOM DIA"), "BOM DIA         ");
  EXPECT_EQ(displayBytes("0123456789ABCDEF"), "0123456789ABCDEF");
  EXPECT_EQ(displayBytes("0123456789ABCDEFGHIJ"), "0123456789ABCDEF");
  // The literal is split because a hex escape takes in all hex digits that follow, and the D and A
  // of the next letters would be read as part of it.
  EXPECT_EQ(toHex(displayBytes("SA\xC3\x8D"
                               "DA")),
            "53 41 CD 44 41 20 20 20 20 20 20 20 20 20 20 20");
  // Sixteen accented characters are sixteen bytes.
  std::string accented;
  // Twenty characters make 40 bytes of input. Cutting before the conversion would leave only eight
  // of them.
  for (int i = 0; i < 20; ++i) accented += "\xC3\xA7";
  EXPECT_EQ(displayBytes(accented), std::string(16, '\xE7'));
  // Not UTF-8: taken byte for byte.
  EXPECT_EQ(toHex(displayBytes("\xCD"
                               "A")),
            "CD 41 20 20 20 20 20 20 20 20 20 20 20 20 20 20");
  EXPECT_EQ(errorNumber([] { displayBytes("\xE2\x82\xAC"); }), 5);  // the euro sign
}

TEST(DisplayText, OnlyTheSixteenCharactersSentAreReadEachByWhatItIs) {
  // Thirteen filler bytes leave room for three more, so each case places its odd bytes just inside
  // or just beyond the cut.
  const std::string thirteen(13, 'a');
  struct Case {
    const char* name;
    std::string text;
    const char* bytes;  // the last bytes of the 16, in hex
  } cases[] = {
      // A bad byte past the 16 changes nothing: á is still one byte.
      {"bad byte beyond",
       thirteen + "Ol\xC3\xA1"
                  "\xFF",
       "4F 6C E1"},
      {"euro beyond",
       thirteen + "Ol\xC3\xA1"
                  "\xE2\x82\xAC",
       "4F 6C E1"},
      {"NUL beyond", thirteen + "Ol\xC3\xA1" + std::string(1, '\0'), "4F 6C E1"},
      // A bad byte among the 16 is that one byte; its neighbours keep their form.
      {"ISO-8859-1 byte",
       thirteen + "\xE1"
                  "\xC3\xA1"
                  "!",
       "E1 E1 21"},
      {"lone lead byte",
       thirteen + "\xC3"
                  "A"
                  "\xC3\xA7",
       "C3 41 E7"},
      {"truncated sequence",
       thirteen + "\xE2\x82"
                  "A",
       "E2 82 41"},
      {"overlong form",
       thirteen + "\xC0\xAF"
                  "\xC3\xA9",
       "C0 AF E9"},
      {"surrogate", thirteen + "\xED\xA0\x80", "ED A0 80"},
  };
  // The euro sign fails when it is among the characters sent, as the test above shows, but past
  // the sixteenth it must not even raise an error.
  for (const auto& c : cases) {
    const std::string bytes = displayBytes(c.text);
    ASSERT_EQ(bytes.size(), 16u) << c.name;
    EXPECT_EQ(bytes.substr(0, 13), thirteen) << c.name;
    EXPECT_EQ(toHex(bytes.substr(13)), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace vorn::protocol
