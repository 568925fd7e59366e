#include "protocol/reply_decoder.hpp"

#include <algorithm>

#include "protocol/frame.hpp"

namespace vorn::protocol {

namespace {

constexpr uint8_t Start = InicioQuadro;
constexpr uint8_t End = FimQuadro;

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
  static_assert(Window > MaiorQuadro, "the window must hold every byte a live candidate needs");
  uint64_t pos = pos_;
  uint32_t recent = recent_;
  uint8_t x = xor_[pos & Mask];
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    const std::size_t slot = pos & Mask;
    bytes_[slot] = c;
    x = static_cast<uint8_t>(x ^ c);
    xor_[(pos + 1) & Mask] = x;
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
      // Candidates ending here, in start order: the first valid one is
      // reported; those before it failed.
      head_[slot] = None;
      const uint8_t checksum = bytes_[(pos - 1) & Mask];
      const uint8_t beforeChecksum = xor_[(pos - 1) & Mask];  // XOR of every byte before it
      for (; node != None; node = next_[node]) {
        // A candidate in this list started 5 to 260 bytes before its end.
        const uint64_t start = pos - ((pos - node) & Mask);
        if (start < base_) continue;  // abandoned by a report or a reset
        const auto body = static_cast<uint8_t>(beforeChecksum ^ xor_[(start + 1) & Mask]);
        if (c == End && checksum == (body & 0x7F)) {
          pos_ = pos + 1;
          report(start, pos, onFrame);
          recent = recent_;  // cleared by the report, or by a reset from onFrame
          break;
        }
        ++invalid_;
      }
      while (orderFront_ != orderBack_ && order_[orderFront_ & Mask].end <= pos) ++orderFront_;
    }
    ++pos;
  }
  pos_ = pos;
  recent_ = recent;
}

[[gnu::noinline]] void ReplyDecoder::report(uint64_t start, uint64_t end, const FrameHandler& onFrame) {
  // Every candidate that started before this end is abandoned.
  base_ = end + 1;
  recent_ = 0;
  orderFront_ = orderBack_;

  const std::size_t size = end - start + 1;
  const std::size_t first = start & Mask;
  const std::size_t part = std::min(size, Window - first);
  const auto* data = reinterpret_cast<const char*>(bytes_.data());
  frame_.raw.assign(data + first, part);
  frame_.raw.append(data, size - part);
  frame_.addressByte = static_cast<uint8_t>(frame_.raw[1]);
  frame_.address = decodeAddress(frame_.addressByte);
  frame_.function = static_cast<uint8_t>(frame_.raw[2]);
  frame_.payload.assign(frame_.raw, 4, size - 6);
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
