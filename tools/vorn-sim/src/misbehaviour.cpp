// Misbehaviours on purpose, each the way a real line or terminal goes wrong.

#include "misbehaviour.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "support/wire.hpp"

namespace vornsim {

namespace wire = vorn::wire;

namespace {

// The one list of the option's spellings, for the parser, its error text and plan. A kind added to
// the enum needs a row here, a knob in plan and a case in both make and count.
const std::vector<std::pair<std::string, Misbehaviour>>& kindNames() {
  static const std::vector<std::pair<std::string, Misbehaviour>> names{{"previous-reply", Misbehaviour::PreviousReply},
                                                                       {"late", Misbehaviour::Late},
                                                                       {"stray-byte", Misbehaviour::StrayByte},
                                                                       {"bogus-length", Misbehaviour::BogusLength},
                                                                       {"flood", Misbehaviour::Flood},
                                                                       {"hang-up", Misbehaviour::HangUp},
                                                                       {"slow", Misbehaviour::Slow},
                                                                       {"echo", Misbehaviour::Echo}};
  return names;
}

}  // namespace

const std::vector<std::string>& misbehaviourKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> k;
    for (const auto& [name, kind] : kindNames()) k.push_back(name);
    return k;
  }();
  return kinds;
}

// Turns 7=late,8=echo into {7: late, 8: echo}. Empty text gives an empty map, and an address given
// twice keeps its last kind. A malformed entry throws std::invalid_argument, so no partial map
// gets out.
std::map<int, std::string> parseMisbehavingAddresses(const std::string& text) {
  std::map<int, std::string> r;
  std::string_view rest = text;
  auto usage = [](const std::string& part) {
    std::string kinds;
    for (const auto& k : misbehaviourKinds()) kinds += (kinds.empty() ? "" : ", ") + k;
    return std::invalid_argument("\"" + part + "\" is not ADDRESS=KIND: addresses are 0 to 32, kinds " + kinds);
  };
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string part(rest.substr(0, comma));
    auto eq = part.find('=');
    if (eq == std::string::npos || eq == 0) throw usage(part);
    int address = -1;
    // from_chars stops at the first character that is no digit, so 7x=late is caught by `end`
    // falling short of the equals sign. It does accept a minus, hence the digit test: -0 would
    // otherwise pass as 0.
    auto [end, err] = std::from_chars(part.data(), part.data() + eq, address);
    if (err != std::errc{} || end != part.data() + eq || address < 0 || address > 32 ||
        !std::isdigit(static_cast<unsigned char>(part[0])))
      throw usage(part);
    std::string kind = part.substr(eq + 1);
    bool known = false;
    for (const auto& k : misbehaviourKinds()) known = known || k == kind;
    if (!known) throw usage(part);
    r[address] = kind;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    // A trailing comma has to be refused here; the loop condition alone would just end and accept
    // it.
    if (rest.empty()) throw usage(text);
  }
  return r;
}

// A zero probability draws nothing, so a knob that is off does not shift the sequence the others
// see.
bool Misbehaving::roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

// An address listed with a known kind gets that kind without dice; otherwise the knobs are rolled
// in table order and the first hit wins. With late and echo at 0.5 and the rest at 0, echo is left
// with 0.5 * 0.5, a quarter of the replies. The generator has no lock of its own: the simulator
// calls this under its mutex.
std::optional<Delivery> Misbehaving::plan(const Faults& f, int address, const std::string& request,
                                          const std::string& reply) {
  // Dice of their own, so that the older faults' sequence for a seed stays
  // what it was; re-seeded when the seed changes.
  if (seed_ != f.seed) {
    // seed_ starts empty, which differs from every seed, so the first call seeds the generator as
    // well.
    seed_ = f.seed;
    rng_.seed(f.seed ^ 0x5bd1e995u);
  }
  if (auto it = f.misbehavingAddresses.find(address); it != f.misbehavingAddresses.end()) {
    for (const auto& [name, kind] : kindNames())
      if (name == it->second) return make(kind, f, request, reply);
  }
  const std::pair<double, Misbehaviour> knobs[] = {{f.previousReply, Misbehaviour::PreviousReply},
                                                   {f.lateReply, Misbehaviour::Late},
                                                   {f.strayByte, Misbehaviour::StrayByte},
                                                   {f.bogusLength, Misbehaviour::BogusLength},
                                                   {f.flood, Misbehaviour::Flood},
                                                   {f.hangUp, Misbehaviour::HangUp},
                                                   {f.slowBytes, Misbehaviour::Slow},
                                                   {f.echo, Misbehaviour::Echo}};
  for (const auto& [p, kind] : knobs)
    if (roll(p)) return make(kind, f, request, reply);
  return std::nullopt;
}

// Turns a kind into timed pieces. `reply` must be a whole frame, as its length byte is read at
// index 3. Where hostCanTake is false, the simulator leaves the reply out of its count and notes a
// removed record as not having reached the host.
Delivery Misbehaving::make(Misbehaviour kind, const Faults& f, const std::string& request, const std::string& reply) {
  Delivery d{kind, {}, false, true};
  auto uniform = [this](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); };
  switch (kind) {
    case Misbehaviour::PreviousReply: d.pieces = {{0, reply}, {f.previousReplyMs, reply}}; break;
    case Misbehaviour::Late:
      d.pieces = {{f.lateReplyMs, reply}};
      d.hostCanTake = false;
      break;
    case Misbehaviour::StrayByte: {
      std::string stray;
      int n = uniform(1, 6), fe = uniform(0, n - 1);
      for (int i = 0; i < n; ++i)
        stray += i == fe ? static_cast<char>(wire::Start) : static_cast<char>(uniform(0, 0xFD));
      d.pieces = {{0, stray + reply}};
      break;
    }
    case Misbehaviour::BogusLength: {
      // Start, address and function of the reply under a length longer than
      // its payload: only a reader that resynchronises finds the reply.
      int len = static_cast<unsigned char>(reply[3]);
      // With a true length of 5 the false one is drawn from 6 to 255; these four bytes then
      // precede the complete reply.
      std::string start = reply.substr(0, 3) + static_cast<char>(uniform(len + 1, 255));
      d.pieces = {{0, start + reply}};
      break;
    }
    case Misbehaviour::Flood: {
      std::string noise(f.floodBytes, '\0');
      for (auto& c : noise) c = static_cast<char>(uniform(0, 0xFD));
      d.pieces = {{0, reply + noise}};
      break;
    }
    case Misbehaviour::HangUp:
      // At least one byte goes out and at least one is held back: a 10-byte reply is cut to
      // between 1 and 9.
      d.pieces = {{0, reply.substr(0, static_cast<std::size_t>(uniform(1, static_cast<int>(reply.size()) - 1)))}};
      d.hangUp = true;
      d.hostCanTake = false;
      break;
    case Misbehaviour::Slow:
      // The first byte waits too: 12 bytes at 50 ms take at least 600 ms.
      for (char c : reply) d.pieces.push_back({f.slowByteMs, std::string(1, c)});
      d.hostCanTake = false;
      break;
    case Misbehaviour::Echo: d.pieces = {{0, request}, {0, reply}}; break;
  }
  return d;
}

// Called once the pieces are out or the line was hung up, so other interrupted deliveries are not
// counted. The caller holds the lock that guards the counters.
void Misbehaving::count(Counters& c, Misbehaviour kind) {
  switch (kind) {
    case Misbehaviour::PreviousReply: c.previousReplies++; break;
    case Misbehaviour::Late: c.lateReplies++; break;
    case Misbehaviour::StrayByte: c.strayBytes++; break;
    case Misbehaviour::BogusLength: c.bogusLengths++; break;
    case Misbehaviour::Flood: c.floods++; break;
    case Misbehaviour::HangUp: c.hangUps++; break;
    case Misbehaviour::Slow: c.slowReplies++; break;
    case Misbehaviour::Echo: c.echoes++; break;
  }
}

bool deliver(const std::vector<Piece>& pieces, vorn::support::LineThread& line) {
  // Serves unpaced lines, and floods on any line; other paced deliveries go through the
  // simulator's writePieces. An interrupted pause skips its write, but earlier pieces have already
  // gone out.
  for (const auto& piece : pieces)
    if (!line.pause(piece.delayMs) || !line.writeAll(piece.bytes)) return false;
  return true;
}

}  // namespace vornsim
