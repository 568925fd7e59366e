#pragma once
// vornsim: a network of simulated terminals on one serial line, speaking the
// protocol from the terminal's side. It attaches to a new pseudo-terminal (the
// host opens the other end) or to a device path, serves a set of addresses,
// keeps each terminal's tables and record buffer, and misbehaves on request.
//
// A request is what the library's command table row of its code and length
// byte says it is; a request no row matches is refused, and a row the
// simulator has no handler for is acknowledged (Counters::notSimulated).
//
// Record layout (18 bytes, 36 BCD digits, as getDadosRelogio returns them):
//   sequence (6) | date DDMMYY (6) | time HHMMSS (6) | card (16) | direction (1: 0 in, 1 out) | 0
// Status payload (13 bytes, 26 BCD digits):
//   flags (2: 00) | records left (4) | collection pointer (4) | clock DDMMYYHHMMSS (12) | firmware (4: 0100)
// As a vornctl --layout: "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1".
//
// The record buffer and its two positions, the collection pointer and the
// saved pointer (each 0 to the number of records held):
//   collection, keeping (14): the record at the pointer, and the pointer moves
//     past it; no data (function 15) when the pointer is past the last.
//   collection, deleting (15): the record at the pointer, removed from the
//     buffer; the pointer then points to the record after it.
//   save (12): the saved pointer becomes the pointer.  restore (13): the
//     pointer becomes the saved pointer.  clear (11): no records, both at 0.
// A terminal cannot know whether its reply arrived: the pointer moves, and a
// deleting collection removes its record, when the reply is sent, whatever
// a fault then does to it. A record appended while a position is past the
// last is the record that position points to. Removing a record never moves
// a position past another record: a saved pointer at the removed record
// points to the one after it. Every one of these costs the same whatever the
// number of records held.
//
// Faults are drawn for every reply a served address sends, records
// and acknowledges alike: drop, another address, stop mid-frame or corrupt
// (at most one of these four), then garbage before it and a split into
// pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornsim {

struct Faults {
  // Probabilities (0 to 1) of each misbehaviour, per reply.
  double drop = 0;          // drop the reply
  double corrupt = 0;       // flip one bit of one byte
  double split = 0;         // send in 2 to 4 pieces with pauses
  double garbage = 0;       // send 1 to 8 random bytes first
  double otherAddress = 0;  // answer with another address
  double stopMidFrame = 0;  // stop in the middle of the frame
  uint32_t seed = 1;
  int dropNext = 0;  // drop exactly the next N replies, whatever the dice say

  // Misbehaviours on purpose (src/misbehaviour.cpp), each a probability per
  // reply, on dice of their own seeded from `seed`. When one fires it
  // decides how that reply goes out and the faults above are not applied.
  double previousReply = 0;  // after the reply, send the same frame again unprompted, previousReplyMs later:
  int previousReplyMs = 30;  //   the host meets it as the reply to its previous request
  double lateReply = 0;      // hold the reply lateReplyMs (longer than the host's time-out)
  int lateReplyMs = 600;
  double strayByte = 0;    // 1 to 6 random bytes with one 0xFE among them before the reply
  double bogusLength = 0;  // a start of frame with a length byte no payload matches before the reply
  double flood = 0;        // the reply, then floodBytes of noise (no start byte) at full speed
  std::size_t floodBytes = 256 * 1024;
  double hangUp = 0;     // part of the reply, then the line closes as an unplugged adapter
  double slowBytes = 0;  // the reply one byte at a time, slowByteMs apart
  int slowByteMs = 150;
  double echo = 0;  // the request echoed back before the reply, as a half-duplex converter does
  // Addresses that misbehave on every reply, whatever the dice: address -> kind
  // (previous-reply, late, stray-byte, bogus-length, flood, hang-up, slow, echo).
  std::map<int, std::string> misbehavingAddresses;
};

// The kinds a misbehaving address takes, as written on the command line.
const std::vector<std::string>& misbehaviourKinds();
// Parses "7=late,8=echo" into address -> kind; throws std::invalid_argument.
std::map<int, std::string> parseMisbehavingAddresses(const std::string& text);

struct Config {
  std::set<int> clocks{1};  // addresses served
  int initialRecords = 0;   // records preloaded per terminal
  int replyDelayMs = 0;     // pause before each reply
  int baud = 9600;          // line speed, for pacing
  // The character framing: a start bit, these data bits, a parity bit
  // unless 'N', these stop bits; wireTime() gives what bytes take.
  int dataBits = 8;
  char parity = 'N';         // N, E or O
  int stopBitsTimes10 = 10;  // stop bits times ten: 10, 15 or 20
  // Paced: each byte of a reply reaches the host when its last bit would
  // have, counted from the start of the reply, and a request counts as
  // arrived when its last byte would have. Bytes due within paceBurstUs of
  // one another go out together, when the last of them is due: none early.
  bool paced = false;
  int paceBurstUs = 3000;
  Faults faults;
  std::string stateFile;  // write the JSON state here (see stateIntervalMs)
  // The state file is written when a frame changed something, at most once
  // per interval, and once more when the line's thread stops.
  int stateIntervalMs = 200;
};

// What happened on the line, for tests and the soak.
struct Counters {
  uint64_t frames = 0;   // frames received for a served address
  uint64_t ignored = 0;  // frames dropped: bad checksum, end byte, length, other address
  uint64_t replies = 0;  // replies sent intact
  uint64_t dropped = 0, corrupted = 0, splitReplies = 0, withGarbage = 0, fromOtherAddress = 0, cutShort = 0;
  // Of the corrupted: the top bit of a byte the 7-bit checksum covers, which
  // no receiver can tell from an intact reply.
  uint64_t pastChecksum = 0;
  // Misbehaviours on purpose, one count each.
  uint64_t previousReplies = 0, lateReplies = 0, strayBytes = 0, bogusLengths = 0, floods = 0, hangUps = 0,
           slowReplies = 0, echoes = 0;
  // Requests of a command table row the simulator does not carry out,
  // acknowledged (and named on stderr once).
  uint64_t notSimulated = 0;
};

// One record removed from a terminal by a deleting collection, with whether
// the reply that carried it went out intact.
struct Removal {
  int clock;
  std::string digits;
  bool intact;       // the reply went out whole and unchanged
  bool withGarbage;  // garbage went out before it
};

class Simulator {
 public:
  // Writes the first state at once when asked to: std::invalid_argument if
  // the file cannot be written.
  explicit Simulator(Config c);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens a new pseudo-terminal; returns the path the host opens.
  std::string openPty();
  // Uses a serial device instead (a null-modem cable to another machine):
  // std::runtime_error if it cannot be opened, std::invalid_argument if it
  // is not a terminal.
  void openDevice(const std::string& path, int baud);
  // Serves the line on a thread of its own until stop() or destruction.
  void start();
  void stop();
  // Closes the line as an unplugged adapter would.
  void unplug();

  // Changes the misbehaviours while running.
  void setFaults(const Faults& f);

  // Every terminal's state (passwords and card attributes masked).
  nlohmann::json state() const;
  Counters counters() const;
  std::vector<Removal> removals() const;

  // Test access to what the dump masks.
  bool passwordMatches(int clock, const std::string& card, const std::string& password) const;
  std::optional<std::string> cardAttributes(int clock, const std::string& card) const;
  void appendRecord(int clock, const std::string& card, int direction);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses "1,2,5-8" into a set of addresses 0 to 32; throws std::invalid_argument.
std::set<int> parseAddresses(const std::string& text);
// Parses a framing as "8N1", "7E1" or "8O2" into `cfg`; throws
// std::invalid_argument.
void parseFraming(const std::string& text, Config& cfg);
// What `bytes` characters take on the wire at the baud rate and framing of
// `cfg`, rounded up to the microsecond: the library's rule for a line.
std::chrono::microseconds wireTime(const Config& cfg, std::size_t bytes);

}  // namespace vornsim
