#pragma once
// Reply decoder: turns the bytes received on the line, in pieces of any size,
// into complete well-formed frames
//
//   FE  address  function  length  payload...  checksum  F0
//
// without I/O, timers or knowledge of the clock being talked to.
//
// Every start byte FE begins a candidate. A candidate fails on an address byte
// FE (that start was stray), a checksum that is not the masked XOR of the body,
// or a byte other than F0 where its end belongs; the search then goes on at the
// byte after that candidate's start, so a stray FE or a bogus length in front
// of a reply never hides it. When a candidate completes valid, it is reported
// and every candidate that started before its end is abandoned. Every valid
// candidate ending at that same byte is reported, the latest start (the
// shortest frame) first: a stray start byte can open a frame that holds a real
// reply and ends, checksum and all, on the reply's end byte, and the reply is
// the one a reader takes. Decoding resumes after that end byte. An incomplete
// frame is only incomplete: an F0 inside a payload is a payload byte.
//
// Cost is O(1) amortised per byte whatever the input, and memory is fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::protocol {

struct DecodedFrame {
  uint8_t addressByte = 0;
  int32_t address = 0;  // decodeAddress(addressByte)
  uint8_t function = 0;
  std::string payload;  // the raw payload bytes
  std::string raw;      // the whole frame, FE .. F0
};

// The address an address byte names: the leading decimal digits of its two
// nibbles (h > 9 gives 0; else l > 9 gives h; else 10 * h + l): 0x12 is 12,
// 0x1A is 1, 0xA5 and 0xFE are 0.
int32_t decodeAddress(uint8_t byte);

class ReplyDecoder {
 public:
  using FrameHandler = std::function<void(const DecodedFrame&)>;

  ReplyDecoder();

  // Feeds bytes as they arrive, in pieces of any size; calls onFrame for each
  // complete, well-formed frame, in the order their end bytes arrive. The
  // frame passed is valid only during the call. onFrame may call reset() (the
  // rest of the piece then starts a new exchange) but not feed().
  void feed(std::string_view bytes, const FrameHandler& onFrame);
  // Forgets everything held (a new exchange starts).
  void reset();
  // True while some candidate frame has started and neither completed nor
  // failed.
  bool inFrame() const { return held() != 0; }
  // Running count of candidates that reached their declared end but failed
  // (checksum or end byte); reset() does not clear it.
  std::size_t invalidFrames() const { return invalid_; }
  // Bytes currently held: from the start of the earliest live candidate to
  // the last byte fed. Never more than one maximum frame.
  std::size_t held() const;

 private:
  // A live candidate spans at most one maximum frame (261 bytes), so a window
  // of the last 512 bytes holds every byte any of them needs. Positions are
  // absolute (bytes fed since construction); slot = position % Window.
  static constexpr std::size_t Window = 512;
  static constexpr std::size_t Mask = Window - 1;
  static constexpr uint16_t None = 0xFFFF;

  struct Pending {
    uint64_t start;
    uint64_t end;
  };

  void report(uint64_t start, uint64_t end, const FrameHandler& onFrame);
  void abandonBefore(uint64_t end);

  // Slot k % Window: the byte at position k (low 8 bits) and the XOR of every
  // byte before it (high 8 bits), so that a body's XOR is two lookups.
  std::array<uint16_t, Window> ring_{};
  // Candidates whose length is known, listed by end position (bucket = end
  // slot), each list in start order; a candidate is named by its start slot.
  std::array<uint16_t, Window> head_{};
  std::array<uint16_t, Window> tail_{};
  std::array<uint16_t, Window> next_{};
  // The same candidates in start order, for the earliest live one; entries
  // that ended behind a live front are dropped when the front goes.
  std::array<Pending, Window> order_{};
  uint64_t orderFront_ = 0;
  uint64_t orderBack_ = 0;

  uint64_t pos_ = 0;   // bytes fed so far: the position of the next byte
  uint64_t base_ = 0;  // no candidate starts before this position
  // The last four bytes fed, newest in the low byte; bytes before base_ read
  // as 0, which is neither a start nor an end byte.
  uint32_t recent_ = 0;
  uint8_t xor_ = 0;  // XOR of every byte fed
  std::size_t invalid_ = 0;
  DecodedFrame frame_;  // reused, so that a reply costs no allocation
};

}  // namespace vorn::protocol
