/*
 * Builds and reads the Telnet stream that carries a serial line and its settings over a network
 * connection. Outgoing data passes through escape and settings through command; incoming bytes
 * pass through Decoder::feed, which separates data from events. The verb and option of a
 * negotiation event are what Options::receive takes, and the string it returns is the reply to
 * send. Decoder and Options keep state between calls, so each connection needs its own pair and
 * its bytes in order.
 */
#include "platform/rfc2217.hpp"

namespace vorn::platform::rfc2217 {

using namespace telnet;

// A data byte equal to IAC is doubled, or the peer would take it for the start of a command: 41 FF
// 42 goes out as 41 FF FF 42.
std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 4);
  for (char c : data) {
    out += c;
    if (static_cast<uint8_t>(c) == IAC) out += c;
  }
  return out;
}

std::string negotiation(uint8_t verb, uint8_t option) {
  return {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Only the value is escaped. The IAC bytes of the frame itself must stay single to be read as
// commands.
std::string command(uint8_t code, std::string_view value) {
  std::string out{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(ComPort), static_cast<char>(code)};
  out += escape(value);
  out += static_cast<char>(IAC);
  out += static_cast<char>(SE);
  return out;
}

// Most significant byte first: 9600 is 0x2580 and goes out as 00 00 25 80.
std::string setBaudRate(uint32_t baud) {
  const char v[4] = {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16), static_cast<char>(baud >> 8),
                     static_cast<char>(baud)};
  return command(SetBaudRate, std::string_view(v, 4));
}

std::string setDataSize(int bits) { return command(SetDataSize, std::string(1, static_cast<char>(bits))); }

uint8_t parityCode(char parity) {
  switch (parity) {
    case 'N': return 1;
    case 'O': return 2;
    case 'E': return 3;
    case 'M': return 4;
    case 'S': return 5;
    default: return 0;
  }
}

// stop10 is the number of stop bits times ten. The codes do not follow its order: 15 is 3, while
// 20 is 2.
uint8_t stopSizeCode(int stop10) {
  switch (stop10) {
    case 10: return 1;
    case 20: return 2;
    case 15: return 3;
    default: return 0;
  }
}

std::optional<std::string> setParity(char parity) {
  uint8_t code = parityCode(parity);
  // Code 0 must not be sent for an unknown parity: in RFC 2217 it asks for the present setting
  // instead of changing it.
  if (!code) return std::nullopt;
  return command(SetParity, std::string(1, static_cast<char>(code)));
}

std::optional<std::string> setStopSize(int stop10) {
  uint8_t code = stopSizeCode(stop10);
  if (!code) return std::nullopt;
  return command(SetStopSize, std::string(1, static_cast<char>(code)));
}

std::string setControl(uint8_t value) { return command(SetControl, std::string(1, static_cast<char>(value))); }

std::string purgeData(uint8_t which) { return command(PurgeData, std::string(1, static_cast<char>(which))); }

// Goes byte by byte with its state in members, so a command cut in two by a read is finished by
// the next call. Results are appended; what data and events already hold stays.
void Decoder::feed(std::string_view in, std::string& data, std::vector<Event>& events) {
  for (char ch : in) {
    const auto b = static_cast<uint8_t>(ch);
    switch (state_) {
      case State::Data:
        if (b == IAC) state_ = State::Iac;
        else data += ch;
        break;
      case State::Iac:
        if (b == IAC) {
          data += ch;
          state_ = State::Data;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == SB) {
          state_ = State::SbOption;
        } else {
          state_ = State::Data;  // NOP, GA and the other one-byte commands carry nothing for us
        }
        break;
      case State::Verb:
        events.push_back({Event::Kind::Negotiation, verb_, b, {}});
        state_ = State::Data;
        break;
      case State::SbOption:
        sub_ = Event{Event::Kind::Subnegotiation, 0, b, {}};
        overlong_ = false;
        state_ = b == IAC ? State::SbIac : State::Sb;
        break;
      case State::Sb:
        if (b == IAC) {
          state_ = State::SbIac;
        } else if (sub_.payload.size() < MaxPayload) {
          sub_.payload += ch;
        } else {
          // A payload longer than MaxPayload is dropped whole at its end, not delivered cut short.
          overlong_ = true;
        }
        break;
      case State::SbIac:
        if (b == SE) {
          if (!overlong_) events.push_back(std::move(sub_));
          sub_ = Event{Event::Kind::Subnegotiation, 0, 0, {}};
          state_ = State::Data;
        } else if (b == IAC) {
          if (sub_.payload.size() < MaxPayload) sub_.payload += ch;
          else overlong_ = true;
          state_ = State::Sb;
        } else {
          // A server that forgot IAC SE: what we have ends here, and the byte
          // starts a command of its own.
          if (!overlong_) events.push_back(std::move(sub_));
          sub_ = Event{Event::Kind::Subnegotiation, 0, 0, {}};
          state_ = State::Iac;
          // Goes one level deep at most, since the Iac state it starts in does not call feed.
          feed(std::string_view(&ch, 1), data, events);
        }
        break;
    }
  }
}

Options::Options(std::initializer_list<uint8_t> ours, std::initializer_list<uint8_t> his) {
  for (uint8_t o : ours) ours_[o].wanted = true;
  for (uint8_t o : his) his_[o].wanted = true;
}

// Asks only from state No, so a request that is pending or already granted returns an empty string
// and is not sent twice.
std::string Options::ask(uint8_t verb, uint8_t option) {
  Entry& e = side(verb == WILL)[option];
  if (e.state != State::No) return {};
  e.state = State::WantYes;
  return negotiation(verb, option);
}

std::string Options::receive(uint8_t verb, uint8_t option) {
  // WILL and WONT are about the server's side, DO and DONT about ours; the
  // answer to each is its counterpart.
  if (verb != WILL && verb != WONT && verb != DO && verb != DONT) return {};
  const bool ours = verb == DO || verb == DONT;
  const bool enable = verb == WILL || verb == DO;
  const uint8_t agree = ours ? WILL : DO, refuse = ours ? WONT : DONT;
  Entry& e = side(ours)[option];
  if (enable) {
    switch (e.state) {
      case State::No:
        if (e.wanted) {
          // A DO for a wanted option is answered with WILL; the same DO again finds Yes and gets
          // silence, which keeps two ends from answering each other without end.
          e.state = State::Yes;
          return negotiation(agree, option);
        }
        if (e.declined) return {};
        // An unwanted option is refused once, and repeated offers then go unanswered.
        e.declined = true;
        return negotiation(refuse, option);
      case State::WantYes: e.state = State::Yes; return {};  // the answer to our request
      case State::Yes: return {};
    }
  } else {
    switch (e.state) {
      // Ending an option in force is confirmed: WONT is answered with DONT, DONT with WONT.
      case State::Yes: e.state = State::No; return negotiation(refuse, option);
      case State::WantYes: e.state = State::No; return {};  // our request refused
      case State::No: return {};
    }
  }
  return {};
}

}  // namespace vorn::platform::rfc2217
