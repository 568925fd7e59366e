#include "protocol/reply_decoder.hpp"

#include <algorithm>
#include <array>

#include "protocol/frame.hpp"

namespace vorn::protocol {

namespace {

constexpr uint8_t Start = FrameStart;
constexpr uint8_t End = FrameEnd;

}  // namespace

int32_t decodeAddress(uint8_t byte) {
  const int32_t h = byte >> 4;
  const int32_t l = byte & 0x0F;
  if (h > 9) return 0;
  if (l > 9) return h;
  return 10 * h + l;
}

ReplyDecoder::ReplyDecoder() { head_.fill(None); }

void ReplyDecoder::feed(std::string_view bytes, const FrameHandler& onFrame) {
  // A candidate needs attention only twice: when its length byte arrives
  // (start + 3: its end is then known and it goes into the list for that end)
  // and at its end byte. Its address byte is looked at together with the
  // length, from the last four bytes.
  static_assert(Window > LargestFrame, "the window must hold every byte a live candidate needs");
  uint64_t pos = pos_;
  uint32_t recent = recent_;
  uint8_t x = xor_;
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    const std::size_t slot = pos & Mask;
    ring_[slot] = static_cast<uint16_t>(c | x << 8);
    x = static_cast<uint8_t>(x ^ c);
    recent = (recent << 8) | c;
    if ((recent >> 24) == Start && ((recent >> 16) & 0xFF) != Start) {
      // The length byte of a candidate that started three bytes ago and whose
      // address byte is not a start byte: it ends 5 + length bytes after it.
      const uint64_t start = pos - 3;
      const uint64_t end = start + 5 + c;
      const auto node = static_cast<uint16_t>(start & Mask);
      const std::size_t bucket = end & Mask;
      next_[node] = None;
      if (head_[bucket] == None) head_[bucket] = node;
      else next_[tail_[bucket]] = node;
      tail_[bucket] = node;
      order_[orderBack_++ & Mask] = Pending{start, end};
    }
    if (uint16_t node = head_[slot]; node != None) {
      // Candidates ending here, in start order. Every valid one is reported,
      // the latest start (the shortest frame) first: a stray start byte can
      // open a frame that holds a real reply and ends, checksum and all, on
      // that reply's end byte, and the reply is what a reader must take.
      head_[slot] = None;
      const uint16_t beforeEnd = ring_[(pos - 1) & Mask];
      const auto checksum = static_cast<uint8_t>(beforeEnd & 0xFF);
      const auto beforeChecksum = static_cast<uint8_t>(beforeEnd >> 8);  // XOR of every byte before it
      std::array<uint64_t, LargestFrame> valid;
      std::size_t found = 0;
      for (; node != None; node = next_[node]) {
        // A candidate in this list started 5 to 260 bytes before its end.
        const uint64_t start = pos - ((pos - node) & Mask);
        if (start < base_) continue;  // abandoned by a report or a reset
        const auto body = static_cast<uint8_t>(beforeChecksum ^ (ring_[(start + 1) & Mask] >> 8));
        if (c == End && checksum == (body & 0x7F)) valid[found++] = start;
        else ++invalid_;
      }
      if (found > 0) {
        pos_ = pos + 1;
        recent_ = recent;
        xor_ = x;
        for (std::size_t k = found; k-- > 0;) {
          if (valid[k] < base_) break;  // a reset from onFrame
          report(valid[k], pos, onFrame);
        }
        recent = recent_;  // cleared by the report, or by a reset from onFrame
        abandonBefore(pos);
      }
      while (orderFront_ != orderBack_ && order_[orderFront_ & Mask].end <= pos) ++orderFront_;
    }
    ++pos;
  }
  pos_ = pos;
  recent_ = recent;
  xor_ = x;
}

void ReplyDecoder::abandonBefore(uint64_t end) {
  // Every candidate that started before this end is abandoned.
  base_ = std::max(base_, end + 1);
  recent_ = 0;
  orderFront_ = orderBack_;
}

[[gnu::noinline]] void ReplyDecoder::report(uint64_t start, uint64_t end, const FrameHandler& onFrame) {
  // Candidates that started inside this frame end later or here; those that
  // end here are looked at by the caller, the others are abandoned after it.
  recent_ = 0;

  frame_.raw.clear();
  for (uint64_t k = start; k <= end; ++k) frame_.raw += static_cast<char>(ring_[k & Mask] & 0xFF);
  frame_.addressByte = static_cast<uint8_t>(frame_.raw[1]);
  frame_.address = decodeAddress(frame_.addressByte);
  frame_.function = static_cast<uint8_t>(frame_.raw[2]);
  frame_.payload.assign(frame_.raw, 4, frame_.raw.size() - 6);
  onFrame(frame_);
}

void ReplyDecoder::reset() {
  base_ = pos_;
  recent_ = 0;
  orderFront_ = orderBack_;
}

std::size_t ReplyDecoder::held() const {
  // The front of order_ is always live after a feed: it is dropped at its end.
  if (orderFront_ != orderBack_) return static_cast<std::size_t>(pos_ - order_[orderFront_ & Mask].start);
  // Otherwise only a start among the last three bytes, whose length has not
  // arrived yet, can be live.
  const uint32_t b2 = (recent_ >> 16) & 0xFF;
  const uint32_t b1 = (recent_ >> 8) & 0xFF;
  const uint32_t b0 = recent_ & 0xFF;
  if (b2 == Start && b1 != Start) return 3;
  if (b1 == Start && b0 != Start) return 2;
  if (b0 == Start) return 1;
  return 0;
}

}  // namespace vorn::protocol
