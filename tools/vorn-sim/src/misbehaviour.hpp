#pragma once
// Misbehaviours on purpose: how one reply goes out when a knob of Faults or
// a misbehaving address says it must not go out plainly. Pure planning plus a
// writer that a stop request interrupts; the line loop owns the line.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <vornsim/simulator.hpp>

#include "support/line_thread.hpp"

namespace vornsim {

enum class Misbehaviour { PreviousReply, Late, StrayByte, BogusLength, Flood, HangUp, Slow, Echo };

struct Piece {
  int delayMs = 0;  // pause before this piece
  std::string bytes;
};

struct Delivery {
  Misbehaviour kind;
  std::vector<Piece> pieces;
  bool hangUp = false;      // close the line once the pieces are out
  bool hostCanTake = true;  // the whole reply reaches the host within an ordinary time-out
};

class Misbehaving {
 public:
  // How the reply `reply` to the request frame `request` goes out, or
  // nothing if it goes the ordinary way. Deterministic for a seed.
  std::optional<Delivery> plan(const Faults& f, int address, const std::string& request, const std::string& reply);
  static void count(Counters& c, Misbehaviour kind);

 private:
  bool roll(double p);
  Delivery make(Misbehaviour kind, const Faults& f, const std::string& request, const std::string& reply);

  std::mt19937 rng_;
  std::optional<uint32_t> seed_;
};

// Writes the pieces to the line, pausing as each asks; false if a stop or an
// unplug came first (it stays pending for the line's loop) or the line failed.
bool deliver(const std::vector<Piece>& pieces, vorn::support::LineThread& line);

}  // namespace vornsim
