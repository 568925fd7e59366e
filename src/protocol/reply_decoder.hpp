#pragma once
// Placeholder decoder interface (replaced by the full implementation).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::protocol {

struct DecodedFrame {
  uint8_t addressByte = 0;
  int32_t address = 0;
  uint8_t function = 0;
  std::string payload;
  std::string raw;
};

int32_t decodeAddress(uint8_t byte);

class ReplyDecoder {
 public:
  using FrameHandler = std::function<void(const DecodedFrame&)>;
  void feed(std::string_view bytes, const FrameHandler& onFrame);
  void reset();
  bool inFrame() const { return !starts_.empty(); }
  std::size_t invalidFrames() const { return invalid_; }
  std::size_t held() const { return buf_.size(); }

 private:
  std::string buf_;
  std::vector<std::size_t> starts_;
  std::size_t invalid_ = 0;
};

}  // namespace vorn::protocol
