// The reply decoder: a table of received streams and the frames they hold,
// each stream fed whole, as written, byte by byte and in random pieces; then
// random streams against the slow reference scan, and the memory bound.

#include "protocol/reply_decoder.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <random>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "support/hex.hpp"
#include "support/slow_scan.hpp"
#include "support/wire.hpp"

namespace {

using vorn::protocol::DecodedFrame;
using vorn::protocol::ReplyDecoder;
using vorn::test::hex;
using vorn::test::toHex;

// Splits `bytes` at random points into pieces of 1 to `longest` bytes.
std::vector<std::string> randomPieces(const std::string& bytes, std::mt19937& rng, std::size_t longest) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % longest, bytes.size() - i);
    pieces.push_back(bytes.substr(i, n));
    i += n;
  }
  return pieces;
}

// The fields of a reported frame must be those its raw bytes say.
void expectConsistent(const DecodedFrame& f) {
  ASSERT_GE(f.raw.size(), 6u);
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(f.raw[i]); };
  EXPECT_EQ(f.addressByte, byte(1));
  EXPECT_EQ(f.address, vorn::protocol::decodeAddress(byte(1)));
  EXPECT_EQ(f.function, byte(2));
  EXPECT_EQ(f.payload, f.raw.substr(4, byte(3)));
}

struct Fed {
  std::vector<std::string> frames;  // as hex
  std::size_t invalid = 0;
  bool inFrame = false;
};

Fed feedPieces(const std::vector<std::string>& pieces) {
  ReplyDecoder d;
  Fed fed;
  for (const auto& p : pieces)
    d.feed(p, [&](const DecodedFrame& f) {
      expectConsistent(f);
      fed.frames.push_back(toHex(f.raw));
    });
  fed.invalid = d.invalidFrames();
  fed.inFrame = d.inFrame();
  return fed;
}

struct Case {
  const char* name;
  // Hex; '|' marks where one received piece ends and the next begins.
  std::string stream;
  std::vector<std::string> frames;
  std::size_t invalid = 0;
  bool inFrameAfter = false;
};

// Printed by name: gtest would otherwise dump the struct's bytes, padding
// and all, which memcheck rightly calls uninitialised.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"plain_reply", "FE 05 00 04 12 34 56 78 09 F0", {"FE 05 00 04 12 34 56 78 09 F0"}},
    {"length_zero", "FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}},
    {"address_1A_is_a_frame_like_any_other", "FE 1A 0F 00 15 F0", {"FE 1A 0F 00 15 F0"}},
    // The stray start's candidate (address 33, length 05) would end two bytes
    // after the reply; the reply ends first.
    {"stray_start_before_reply", "12 FE 33 FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}},
    {"start_start_before_reply", "FE | FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}},
    {"three_starts_before_reply", "FE FE FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}},
    // Length F0 declares an end 245 bytes on; the reply inside it ends first.
    {"bogus_length_before_reply", "FE 05 00 F0 FE 05 00 04 12 34 56 78 09 F0", {"FE 05 00 04 12 34 56 78 09 F0"}},
    // Length 03 puts the first candidate's end on the reply's checksum: it
    // fails there, and the reply that began inside it is still found.
    {"bogus_length_failing_inside_reply", "FE 00 00 03 FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}, 1},
    {"payload_F0_in_an_earlier_piece", "FE 05 00 03 12 F0 | 34 50 F0", {"FE 05 00 03 12 F0 34 50 F0"}},
    {"payload_F0_incomplete", "FE 05 00 03 12 F0 34", {}, 0, true},
    {"two_replies_in_one_piece",
     "FE 05 1F 00 1A F0 FE 32 0E 01 99 24 F0",
     {"FE 05 1F 00 1A F0", "FE 32 0E 01 99 24 F0"}},
    {"garbage_between",
     "00 11 F0 F0 FE 05 1F 00 1A F0 77 F0 FE FE 00 | 12 FE 32 0E 01 99 24 F0 00 F0",
     {"FE 05 1F 00 1A F0", "FE 32 0E 01 99 24 F0"}},
    {"wrong_checksum_then_good_frame", "FE 05 1F 00 1B F0 FE 05 1F 00 1A F0", {"FE 05 1F 00 1A F0"}, 1},
    {"wrong_end_byte", "FE 05 1F 00 1A F1", {}, 1},
    {"unmasked_checksum_rejected", "FE 05 00 01 80 84 F0 FE 05 00 01 80 04 F0", {"FE 05 00 01 80 04 F0"}, 1},
    // A start inside a reported frame is abandoned with it, even when it
    // would complete valid after that frame's end.
    {"start_inside_a_reported_frame", "FE 05 00 01 FE 7A F0 01 33 38 F0", {"FE 05 00 01 FE 7A F0"}},
    // Both frames ending at one byte are reported, the inner (shorter) one
    // first: a stray start can open a valid frame around a real reply, and
    // the reply is what a reader takes.
    {"same_end_both_reported_inner_first",
     "FE 01 00 05 FA FE 01 00 00 01 F0",
     {"FE 01 00 00 01 F0", "FE 01 00 05 FA FE 01 00 00 01 F0"}},
    {"same_end_later_start_if_earlier_fails", "FE 01 00 05 FB FE 01 00 00 01 F0", {"FE 01 00 00 01 F0"}, 1},
    {"incomplete_reply", "FE 05 00 04 12 34", {}, 0, true},
    {"start_at_the_end", "FE 05 1F 00 1A F0 00 FE", {"FE 05 1F 00 1A F0"}, 0, true},
};

class ReplyDecoderTable : public testing::TestWithParam<Case> {};

TEST_P(ReplyDecoderTable, ReportsTheFramesHoweverTheStreamIsCut) {
  const Case& c = GetParam();
  std::vector<std::string> asWritten;
  std::string whole;
  std::size_t from = 0;
  while (from <= c.stream.size()) {
    const std::size_t bar = std::min(c.stream.find('|', from), c.stream.size());
    asWritten.push_back(hex(c.stream.substr(from, bar - from)));
    whole += asWritten.back();
    from = bar + 1;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> cuts{{"as written", asWritten}, {"whole", {whole}}};
  std::vector<std::string> bytes;
  for (char b : whole) bytes.emplace_back(1, b);
  cuts.emplace_back("byte by byte", bytes);
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) cuts.emplace_back("random pieces #" + std::to_string(i), randomPieces(whole, rng, 5));

  for (const auto& [how, pieces] : cuts) {
    SCOPED_TRACE(how);
    const Fed fed = feedPieces(pieces);
    EXPECT_EQ(fed.frames, c.frames);
    EXPECT_EQ(fed.invalid, c.invalid);
    EXPECT_EQ(fed.inFrame, c.inFrameAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReplyDecoderTable, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(DecodeAddress, LeadingDecimalDigitsOfTheNibbles) {
  const std::pair<uint8_t, int32_t> table[] = {{0x00, 0}, {0x05, 5}, {0x12, 12}, {0x32, 32}, {0x99, 99},
                                               {0x1A, 1}, {0x9F, 9}, {0xA5, 0},  {0xFE, 0},  {0xF0, 0}};
  for (auto [byte, address] : table) EXPECT_EQ(vorn::protocol::decodeAddress(byte), address) << int(byte);
  // The tests' and fuzzers' own reading of the byte agrees on every value.
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(vorn::wire::addressOf(static_cast<uint8_t>(b)), vorn::protocol::decodeAddress(static_cast<uint8_t>(b)))
        << b;
}

TEST(WireHelper, CutsFramesByTheirLengthByteAndChecksThemWhole) {
  vorn::wire::FrameCutter cut;
  const std::string a = vorn::wire::reply(5, 0x1F), b = vorn::wire::reply(12, 0, hex("01 23"));
  cut.feed(hex("00 F0") + a + b.substr(0, 5));
  EXPECT_EQ(cut.next(), a);
  EXPECT_EQ(cut.next(), std::nullopt);
  cut.feed(b.substr(5));
  EXPECT_EQ(cut.next(), b);
  EXPECT_EQ(toHex(a), "FE 05 1F 00 1A F0");
  EXPECT_EQ(vorn::wire::frameAt(a, 0), a.size());
  std::string bad = a;
  bad[4] ^= 1;  // the checksum
  EXPECT_EQ(vorn::wire::frameAt(bad, 0), std::nullopt);
}

TEST(WireHelper, PackedBcdDigitsAndHexText) {
  const std::pair<uint8_t, int> bcd[] = {{0x00, 0},  {0x07, 7},  {0x32, 32}, {0x99, 99},
                                         {0x1A, -1}, {0xA1, -1}, {0xFE, -1}};
  for (auto [byte, value] : bcd) EXPECT_EQ(vorn::wire::fromBcd(byte), value) << int(byte);
  EXPECT_EQ(vorn::wire::digits(hex("00 12 34 3A")), "0012343:");
  EXPECT_EQ(toHex(vorn::wire::packDigits("0012349")), "00 12 34");  // the odd digit is left out
  EXPECT_EQ(vorn::wire::packDigits(vorn::wire::digits(hex("98 76 05"))), hex("98 76 05"));
  EXPECT_EQ(vorn::wire::toHex(hex("0A FF 10"), ""), "0AFF10");
}

// What a terminal makes of its input, one step of FrameReader::next() per
// entry: F a frame, R a start byte rejected, W waiting for more.
struct ReaderCase {
  const char* name;
  std::string input;
  bool abandonIncomplete;
  std::string steps;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderTable, ReadsWellFormedFramesAndResynchronisesOnEachStartByte) {
  const ReaderCase& c = GetParam();
  vorn::wire::FrameReader r;
  r.feed(hex(c.input));
  std::string steps;
  std::vector<std::string> frames;
  for (;;) {
    auto s = r.next(c.abandonIncomplete);
    steps += "FRW"[s.kind];
    if (s.kind == vorn::wire::FrameReader::Step::Frame) frames.push_back(toHex(s.frame));
    if (s.kind == vorn::wire::FrameReader::Step::Waiting) break;
  }
  EXPECT_EQ(steps, c.steps);
  for (const auto& f : frames) EXPECT_EQ(f, "FE 05 1F 00 1A F0");
}

const ReaderCase readerCases[] = {
    {"NoiseBeforeAFrame", "00 F0 12 FE 05 1F 00 1A F0", false, "FW"},
    {"TwoFrames", "FE 05 1F 00 1A F0 FE 05 1F 00 1A F0", false, "FFW"},
    {"BadChecksumRejectsOneStartByte", "FE 05 1F 00 1B F0 FE 05 1F 00 1A F0", false, "RFW"},
    {"BadEndByte", "FE 05 1F 00 1A F1", false, "RW"},
    {"FrameInsideARejectedOne", "FE 05 1F 01 FE 05 1F 00 1A F0", false, "RFW"},
    {"IncompleteIsWaitedFor", "FE 05 1F 02 01", false, "W"},
    {"IncompleteIsAbandoned", "FE 05 1F 02 01 FE 05 1F 00 1A F0", true, "RFW"},
    {"NoLengthByteYetIsWaitedForEvenWhenAbandoning", "FE 05 1F", true, "W"},
};

INSTANTIATE_TEST_SUITE_P(Streams, FrameReaderTable, testing::ValuesIn(readerCases),
                         [](const testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.name); });

TEST(ReplyDecoder, ResetForgetsTheFrameInProgressButNotTheCount) {
  ReplyDecoder d;
  std::vector<std::string> got;
  auto keep = [&](const DecodedFrame& f) { got.push_back(toHex(f.raw)); };
  d.feed(hex("FE 05 1F 00 1B F0 FE 05 00 04 12"), keep);
  EXPECT_TRUE(d.inFrame());
  EXPECT_EQ(d.held(), 5u);
  EXPECT_EQ(d.invalidFrames(), 1u);
  d.reset();
  EXPECT_FALSE(d.inFrame());
  EXPECT_EQ(d.held(), 0u);
  EXPECT_EQ(d.invalidFrames(), 1u);
  // The rest of that frame is garbage now; what follows it is found.
  d.feed(hex("34 56 78 09 F0 FE 05 1F 00 1A F0"), keep);
  EXPECT_EQ(got, std::vector<std::string>{"FE 05 1F 00 1A F0"});
  EXPECT_EQ(d.invalidFrames(), 1u);
}

TEST(ReplyDecoder, ResetFromTheHandlerStartsANewExchangeWithTheRestOfThePiece) {
  ReplyDecoder d;
  std::vector<std::string> got;
  d.feed(hex("FE 05 1F 00 1A F0 FE 32 0E 01 99 24 F0 FE 05"), [&](const DecodedFrame& f) {
    got.push_back(toHex(f.raw));
    d.reset();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"FE 05 1F 00 1A F0", "FE 32 0E 01 99 24 F0"}));
  EXPECT_TRUE(d.inFrame());
  EXPECT_EQ(d.held(), 2u);
}

// A random stream rich in start, end and small length bytes, with frames
// (some with a wrong checksum or end) inserted at random places.
std::string randomStream(std::mt19937& rng) {
  static const uint8_t alphabet[] = {0xFE, 0xFE, 0xF0, 0xF0, 0x00, 0x01, 0x02, 0x05, 0x7F, 0x80};
  std::string s;
  const std::size_t length = rng() % 1500;
  while (s.size() < length) {
    const unsigned pick = rng() % 16;
    if (pick < 2) {
      std::string payload;
      const std::size_t n = rng() % 8 == 0 ? rng() % 256 : rng() % 12;
      for (std::size_t i = 0; i < n; ++i) payload += static_cast<char>(alphabet[rng() % std::size(alphabet)]);
      std::string f = vorn::test::reply(static_cast<int>(rng() % 33), static_cast<int>(rng() % 256), payload);
      if (rng() % 6 == 0) f[f.size() - 1 - rng() % 2] ^= static_cast<char>(1 + rng() % 0x7F);
      s += f;
    } else if (pick < 10) {
      s += static_cast<char>(alphabet[rng() % std::size(alphabet)]);
    } else {
      s += static_cast<char>(rng() % 256);
    }
  }
  return s;
}

TEST(ReplyDecoder, AgreesWithTheSlowScanOnRandomStreams) {
  std::mt19937 rng(20240613);
  std::size_t framesSeen = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string s = randomStream(rng);
    const auto pieces = randomPieces(s, rng, 1 + rng() % 300);
    // Now and then a reset between pieces, as a new exchange would.
    std::vector<std::size_t> resets;
    std::size_t fedSoFar = 0;
    ReplyDecoder d;
    struct Got {
      std::string raw;
      std::size_t pieceStart, pieceEnd;
    };
    std::vector<Got> got;
    for (const auto& p : pieces) {
      d.feed(p, [&](const DecodedFrame& f) { got.push_back({f.raw, fedSoFar, fedSoFar + p.size()}); });
      fedSoFar += p.size();
      ASSERT_LE(d.held(), vorn::protocol::LargestFrame);
      if (rng() % 40 == 0) {
        d.reset();
        resets.push_back(fedSoFar);
      }
    }
    const auto want = vorn::test::slowScan(s, resets);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + toHex(s));
    ASSERT_EQ(got.size(), want.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(toHex(got[i].raw), toHex(want.frames[i].raw));
      // Reported while the piece holding its end byte was fed.
      EXPECT_GE(want.frames[i].end, got[i].pieceStart);
      EXPECT_LT(want.frames[i].end, got[i].pieceEnd);
    }
    EXPECT_EQ(d.invalidFrames(), want.invalid);
    EXPECT_EQ(d.held(), want.earliestOpen ? s.size() - *want.earliestOpen : 0);
    framesSeen += got.size();
  }
  EXPECT_GT(framesSeen, 1000u);  // the streams did hold frames
}

TEST(ReplyDecoder, HeldStaysWithinOneFrameOnAdversarialInput) {
  std::mt19937 rng(5);
  std::string allStarts(1 << 20, '\xFE');
  std::string startEnd;
  std::string bogusLengths;
  std::string biased;
  while (startEnd.size() < (1u << 20)) startEnd += "\xFE\xF0";
  while (bogusLengths.size() < (1u << 20)) {
    bogusLengths += "\xFE\x05\x00";
    bogusLengths += static_cast<char>(0xC0 + rng() % 0x40);
  }
  while (biased.size() < (1u << 20))
    biased += static_cast<char>(rng() % 3 == 0 ? rng() % 256 : rng() % 2 ? 0xFEu : 0xF0u);
  for (const std::string* s : {&allStarts, &startEnd, &bogusLengths, &biased}) {
    ReplyDecoder d;
    std::size_t most = 0;
    for (std::size_t i = 0; i < s->size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 600, s->size() - i);
      d.feed(std::string_view(*s).substr(i, n), [](const DecodedFrame&) {});
      most = std::max(most, d.held());
      i += n;
    }
    EXPECT_LE(most, vorn::protocol::LargestFrame);
    EXPECT_GT(most, 0u);
  }
}

}  // namespace
