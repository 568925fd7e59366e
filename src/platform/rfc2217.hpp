#pragma once
// Telnet with the COM-PORT-OPTION (RFC 2217), as a client speaks it: the
// bytes of each command, the 0xFF stuffing of data, and a decoder that splits
// what a server sends into data, option negotiations and subnegotiations.
// Pure: no sockets, no clocks.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::rfc2217 {

namespace telnet {
inline constexpr uint8_t SE = 240, NOP = 241, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255;
inline constexpr uint8_t Binary = 0, SuppressGoAhead = 3, ComPort = 44;
}  // namespace telnet

// Client-to-server commands of the COM-PORT-OPTION; a server answers each with
// the same code plus ServerOffset and the value now in force.
enum Command : uint8_t {
  Signature = 0,
  SetBaudRate = 1,
  SetDataSize = 2,
  SetParity = 3,
  SetStopSize = 4,
  SetControl = 5,
  NotifyLineState = 6,
  NotifyModemState = 7,
  FlowControlSuspend = 8,
  FlowControlResume = 9,
  SetLineStateMask = 10,
  SetModemStateMask = 11,
  PurgeData = 12,
};
inline constexpr uint8_t ServerOffset = 100;

// Values of SET-CONTROL that switch the modem lines.
inline constexpr uint8_t DtrOn = 8, DtrOff = 9, RtsOn = 11, RtsOff = 12;
// PURGE-DATA: the server's buffer of what the line received.
inline constexpr uint8_t PurgeReceive = 1;

// Data with every 0xFF doubled.
std::string escape(std::string_view data);
// IAC verb option.
std::string negotiation(uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command value IAC SE, the value stuffed.
std::string command(uint8_t code, std::string_view value);

std::string setBaudRate(uint32_t baud);
std::string setDataSize(int bits);
// N, O, E, M or S; nothing for any other letter.
std::optional<std::string> setParity(char parity);
// Stop bits times ten: 10, 15 or 20; nothing for any other.
std::optional<std::string> setStopSize(int stop10);
std::string setControl(uint8_t value);
std::string purgeData(uint8_t which);

// The value of SET-PARITY for a parity letter (1 none, 2 odd, 3 even, 4 mark,
// 5 space), 0 for none known.
uint8_t parityCode(char parity);
// The value of SET-STOPSIZE (1, 2, or 3 for 1.5), 0 for none known.
uint8_t stopSizeCode(int stop10);

// What a server sent, besides data.
struct Event {
  enum class Kind { Negotiation, Subnegotiation } kind;
  uint8_t verb = 0;  // WILL, WONT, DO or DONT for a negotiation
  uint8_t option = 0;
  std::string payload;  // a subnegotiation's bytes after the option, unstuffed
};

class Decoder {
 public:
  // A subnegotiation longer than this is dropped whole.
  static constexpr std::size_t MaxPayload = 64;

  // Appends the data bytes of `in` to `data` and what else it carries to
  // `events`. A command split across calls is completed by the next.
  void feed(std::string_view in, std::string& data, std::vector<Event>& events);
  void reset() { *this = Decoder{}; }

 private:
  enum class State { Data, Iac, Verb, SbOption, Sb, SbIac } state_ = State::Data;
  uint8_t verb_ = 0;
  Event sub_{Event::Kind::Subnegotiation, 0, 0, {}};
  bool overlong_ = false;
};

// Option negotiation by the Q method (RFC 1143), for the requests to enable
// an option (we never ask to disable one). Each side of each option is off,
// on, or asked for; a request that restates the state in force is not
// answered, which is what keeps two parties from answering each other for
// ever. One rule goes further than the RFC: an option we declined is declined
// once. The RFC answers every repeat in the off state with another refusal,
// and a server that repeats its request without reading our answers makes
// those refusals pile up; it has its answer already.
class Options {
 public:
  // Ours are the options we enable on our side (WILL), his those we let the
  // server enable on its side (DO); every other option is declined.
  Options(std::initializer_list<uint8_t> ours, std::initializer_list<uint8_t> his);

  // Asks the server to let us enable an option of ours (WILL) or to enable
  // one of its own (DO): the bytes to send, nothing when that state is in
  // force or already asked for.
  std::string ask(uint8_t verb, uint8_t option);
  // The bytes owed for a WILL, WONT, DO or DONT the server sent: an
  // agreement, a refusal, or nothing.
  std::string receive(uint8_t verb, uint8_t option);
  // Whether the option is on, on our side (`ours`) or the server's.
  bool enabled(bool ours, uint8_t option) const { return side(ours)[option].state == State::Yes; }

 private:
  enum class State : uint8_t { No, Yes, WantYes };
  struct Entry {
    State state = State::No;
    bool wanted = false;
    bool declined = false;  // a refusal was sent while off
  };
  using Side = std::array<Entry, 256>;
  Side& side(bool ours) { return ours ? ours_ : his_; }
  const Side& side(bool ours) const { return ours ? ours_ : his_; }

  Side ours_{}, his_{};
};

}  // namespace vorn::platform::rfc2217
