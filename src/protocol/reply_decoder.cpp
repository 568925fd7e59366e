#include "protocol/reply_decoder.hpp"

namespace vorn::protocol {

int32_t decodeAddress(uint8_t c) {
  int h = c / 16, l = c % 16;
  if (h > 9) return 0;
  if (l > 9) return h;
  return 10 * h + l;
}

void ReplyDecoder::reset() {
  buf_.clear();
  starts_.clear();
}

void ReplyDecoder::feed(std::string_view bytes, const FrameHandler& onFrame) {
  for (char ch : bytes) {
    const std::size_t p = buf_.size();
    buf_ += ch;
    if (static_cast<unsigned char>(ch) == 0xFE) starts_.push_back(p);
    std::size_t won = SIZE_MAX;
    for (std::size_t k = 0; k < starts_.size();) {
      std::size_t s = starts_[k];
      bool fail = false, done = false;
      if (p == s + 1 && static_cast<unsigned char>(buf_[p]) == 0xFE) fail = true;
      if (p >= s + 4) {
        std::size_t n = static_cast<unsigned char>(buf_[s + 3]);
        std::size_t end = s + 5 + n;
        if (p == end) {
          unsigned char x = 0;
          for (std::size_t i = s + 1; i < s + 4 + n; ++i) x ^= static_cast<unsigned char>(buf_[i]);
          if (static_cast<unsigned char>(buf_[end - 1]) == (x & 0x7F) && static_cast<unsigned char>(buf_[end]) == 0xF0)
            done = true;
          else
            fail = true;
        }
      }
      if (done && won == SIZE_MAX) won = s;
      if (fail) {
        if (p >= s + 4) ++invalid_;
        starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      ++k;
    }
    if (won != SIZE_MAX) {
      DecodedFrame f;
      f.raw = buf_.substr(won, p + 1 - won);
      f.addressByte = static_cast<uint8_t>(f.raw[1]);
      f.address = decodeAddress(f.addressByte);
      f.function = static_cast<uint8_t>(f.raw[2]);
      f.payload = f.raw.substr(4, f.raw.size() - 6);
      buf_.clear();
      starts_.clear();
      onFrame(f);
      continue;
    }
    if (starts_.empty()) buf_.clear();
  }
}

}  // namespace vorn::protocol
