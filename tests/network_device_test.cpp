// Network lines: the Telnet / COM-PORT-OPTION codec, the device against a
// scripted server on a loopback socket, and the whole command set through a
// real device server (ser2net) in front of a simulated line.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>
#include <vornsim/simulator.hpp>

#include "platform/device_url.hpp"
#include "platform/network_serial_device.hpp"
#include "platform/rfc2217.hpp"
#include "support/error_of.hpp"
#include "support/hex.hpp"

// Checks the network serial line from the bytes outward: tables pin the encoder, decoder, option
// bookkeeping and URL parser, then the device is driven against peers on loopback. The scripted
// peer runs in its own thread, decodes what the client sends and records it under one mutex, so a
// test can read the record while the connection is live. Received data reaches a test through its
// thread's EventLoop, so a test waiting for it has to run that loop, not just sleep. The last part
// spawns vorn-sim and ser2net as child processes and waits until they are ready before sending
// commands.
extern char** environ;

namespace vorn {
namespace {

using namespace std::chrono;
using test::hex;
using test::toHex;
namespace r = platform::rfc2217;

// --- The codec ------------------------------------------------------------------

TEST(Rfc2217Codec, CommandsAsBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // Numbers go out as four bytes, highest first: 9600 is 0x2580, so the value is 00 00 25 80
  // between the opening FF FA 2C 01 and the closing FF F0. The rate 0xFF00 exists to put an FF
  // inside the value; it must leave as FF FF, or the receiver would take it for the start of a
  // Telnet command.
  const Case cases[] = {
      {"data stuffed", r::escape(hex("FE FF 01 FF FF F0")), "FE FF FF 01 FF FF FF FF F0"},
      {"WILL COM-PORT", r::negotiation(r::telnet::WILL, r::telnet::ComPort), "FF FB 2C"},
      {"DO BINARY", r::negotiation(r::telnet::DO, r::telnet::Binary), "FF FD 00"},
      {"baud 9600", r::setBaudRate(9600), "FF FA 2C 01 00 00 25 80 FF F0"},
      {"baud 115200", r::setBaudRate(115200), "FF FA 2C 01 00 01 C2 00 FF F0"},
      {"baud with an FF byte stuffed", r::setBaudRate(0x0000FF00), "FF FA 2C 01 00 00 FF FF 00 FF F0"},
      {"data size 7", r::setDataSize(7), "FF FA 2C 02 07 FF F0"},
      {"parity none", *r::setParity('N'), "FF FA 2C 03 01 FF F0"},
      {"parity odd", *r::setParity('O'), "FF FA 2C 03 02 FF F0"},
      {"parity even", *r::setParity('E'), "FF FA 2C 03 03 FF F0"},
      {"parity mark", *r::setParity('M'), "FF FA 2C 03 04 FF F0"},
      {"parity space", *r::setParity('S'), "FF FA 2C 03 05 FF F0"},
      {"stop 1", *r::setStopSize(10), "FF FA 2C 04 01 FF F0"},
      {"stop 2", *r::setStopSize(20), "FF FA 2C 04 02 FF F0"},
      {"stop 1.5", *r::setStopSize(15), "FF FA 2C 04 03 FF F0"},
      {"DTR on", r::setControl(r::DtrOn), "FF FA 2C 05 08 FF F0"},
      {"DTR off", r::setControl(r::DtrOff), "FF FA 2C 05 09 FF F0"},
      {"RTS on", r::setControl(r::RtsOn), "FF FA 2C 05 0B FF F0"},
      {"RTS off", r::setControl(r::RtsOff), "FF FA 2C 05 0C FF F0"},
      {"purge receive", r::purgeData(r::PurgeReceive), "FF FA 2C 0C 01 FF F0"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(c.bytes), c.expected) << c.name;
  // An unknown letter or size gives an empty result instead of bytes, which is why the table may
  // dereference the setters for known values. Stop sizes are in tenths of a bit: 15 means 1.5, and
  // 30 would be three stop bits, which has no code.
  EXPECT_FALSE(r::setParity('X'));
  EXPECT_FALSE(r::setStopSize(30));
}

// Turns the event list into one string a table can hold: "neg" with verb and option, or "sub" with
// option and payload, joined by " | ". No events give an empty string. Payloads are shown as the
// decoder delivers them, so a doubled FF appears once.
std::string describe(const std::vector<r::Event>& events) {
  std::string s;
  for (const auto& e : events) {
    if (!s.empty()) s += " | ";
    if (e.kind == r::Event::Kind::Negotiation) s += "neg " + toHex(std::string{char(e.verb), char(e.option)});
    else s += "sub " + toHex(std::string(1, char(e.option)) + e.payload);
  }
  return s;
}

TEST(Rfc2217Codec, DecoderSplitsDataFromCommandsWhereverTheyAreCut) {
  struct Case {
    const char* name;
    const char* input;
    const char* data;
    const char* events;
  };
  // Data and events are compared separately, so a row shows both what is passed on and what is
  // taken out. In the last row FF FD arrives before the subnegotiation is closed: the decoder ends
  // it there, still delivers 6B 10, and reads FD 03 as a command of its own, leaving 05 as the
  // sole data byte.
  const Case cases[] = {
      {"plain data", "FE 01 00 F0", "FE 01 00 F0", ""},
      {"stuffed FF", "01 FF FF 02 FF FF", "01 FF 02 FF", ""},
      {"negotiations among data", "01 FF FD 2C 02 FF FB 00 03", "01 02 03", "neg FD 2C | neg FB 00"},
      {"baud answer", "FF FA 2C 65 00 00 25 80 FF F0", "", "sub 2C 65 00 00 25 80"},
      {"stuffed FF inside a subnegotiation", "FF FA 2C 65 00 00 FF FF 00 FF F0 AA", "AA", "sub 2C 65 00 00 FF 00"},
      {"line state notification", "FF FA 2C 6A 60 FF F0", "", "sub 2C 6A 60"},
      {"NOP and GA carry nothing", "01 FF F1 02 FF F9 03", "01 02 03", ""},
      {"subnegotiation without IAC SE", "FF FA 2C 6B 10 FF FD 03 05", "05", "sub 2C 6B 10 | neg FD 03"},
  };
  for (const auto& c : cases) {
    // TCP may cut the stream at any byte, even between FF and the byte that gives it meaning.
    // Feeding one byte per call checks that the decoder carries that state from one feed to the
    // next; both passes must give the same result, each from a fresh decoder.
    for (bool byteByByte : {false, true}) {
      r::Decoder d;
      std::string data;
      std::vector<r::Event> events;
      std::string input = hex(c.input);
      if (byteByByte)
        for (char b : input) d.feed(std::string_view(&b, 1), data, events);
      else d.feed(input, data, events);
      EXPECT_EQ(toHex(data), c.data) << c.name << (byteByByte ? " (byte by byte)" : "");
      EXPECT_EQ(describe(events), c.events) << c.name << (byteByByte ? " (byte by byte)" : "");
    }
  }
  // An overlong subnegotiation is dropped whole; the data after it survives.
  r::Decoder d;
  std::string data;
  std::vector<r::Event> events;
  // The 200 filler bytes are more than the decoder keeps for one subnegotiation. It must still
  // recognise the closing FF F0 while dropping, otherwise the 42 behind it, the letter B, would be
  // swallowed too.
  d.feed(hex("FF FA 2C 65") + std::string(200, 'x') + hex("FF F0 42"), data, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(data, "B");
}

TEST(Rfc2217Codec, OptionsAnswerWhatChangesAndDeclineOnce) {
  using namespace r::telnet;
  struct Case {
    const char* name;
    // Sent before the server's bytes are fed in, so that those bytes count as answers to a request
    // and not as requests of the server's own.
    std::vector<std::pair<uint8_t, uint8_t>> asked;  // what we asked for first
    const char* received;                            // negotiations from the server
    const char* answers;
    bool comPortOn;
  };
  // FD and FE (DO, DONT) are about our side and are answered with FB or FC; FB and FC (WILL, WONT)
  // are about the server's side and are answered with FD or FE. Take the row that asked DO BINARY:
  // the first FB 00 answers our request and gets silence, FC 00 is a change and gets FE 00, the
  // second FC 00 changes nothing, and the last FB 00 is a change again and gets FD 00.
  const Case cases[] = {
      {"an option we refuse, asked for again and again", {}, "FF FD 01 FF FD 01 FF FD 01", "FF FC 01", false},
      {"his option we refuse", {}, "FF FB 01 FF FB 01", "FF FE 01", false},
      {"both sides of one option, each declined once",
       {},
       "FF FD 18 FF FB 18 FF FD 18 FF FB 18",
       "FF FC 18 FF FE 18",
       false},
      {"still declined once it is switched off", {}, "FF FD 05 FF FE 05 FF FD 05", "FF FC 05", false},
      {"an option we take, offered again and again",
       {},
       "FF FD 00 FF FD 00 FF FB 00 FF FB 00",
       "FF FB 00 FF FD 00",
       false},
      {"our request answered: no answer to the answer", {{WILL, ComPort}}, "FF FD 2C FF FD 2C", "", true},
      {"our request refused", {{WILL, ComPort}}, "FF FE 2C", "", false},
      {"off and off again: nothing to agree to", {}, "FF FE 01 FF FC 01", "", false},
      {"switched off, then on again: each change answered",
       {{DO, Binary}},
       "FF FB 00 FF FC 00 FF FC 00 FF FB 00",
       "FF FE 00 FF FD 00",
       false},
      {"the server's COM-PORT is none of ours", {}, "FF FB 2C FF FB 2C", "FF FE 2C", false},
  };
  for (const auto& c : cases) {
    // The first list holds the options we take on our side, the second those we accept from the
    // server. COM-PORT is in the first one alone, so a server offering it for itself is declined
    // with FE 2C.
    r::Options o({ComPort, Binary, SuppressGoAhead}, {Binary, SuppressGoAhead});
    for (auto [verb, option] : c.asked) EXPECT_EQ(o.ask(verb, option), r::negotiation(verb, option)) << c.name;
    // A second request for the same thing must produce no bytes, even though no answer has come
    // yet. Repeating requests is one way two Telnet ends can keep each other busy without end.
    for (auto [verb, option] : c.asked) EXPECT_EQ(o.ask(verb, option), "") << c.name << ": asked once";
    std::string answers, data;
    std::vector<r::Event> events;
    r::Decoder().feed(hex(c.received), data, events);
    // The received strings in this table hold nothing but negotiations, so the event kind needs no
    // check here. The answers are joined, which makes an extra or misplaced one fail the
    // comparison.
    for (const auto& e : events) answers += o.receive(e.verb, e.option);
    EXPECT_EQ(toHex(answers), c.answers) << c.name;
    // The flag true selects our side of the option, the one switched on by our WILL and the
    // server's DO.
    EXPECT_EQ(o.enabled(true, ComPort), c.comPortOn) << c.name;
  }
}

TEST(DeviceUrl, NetworkPaths) {
  struct Case {
    const char* path;
    bool valid;
    platform::DeviceUrl::Scheme scheme;
    const char* host;
    const char* port;
  };
  using S = platform::DeviceUrl::Scheme;
  const Case cases[] = {
      {"tcp://127.0.0.1:4001", true, S::Tcp, "127.0.0.1", "4001"},
      {"socket://server.local:23", true, S::Tcp, "server.local", "23"},
      {"rfc2217://10.0.0.5:2217", true, S::Rfc2217, "10.0.0.5", "2217"},
      {"rfc2217://[::1]:7000", true, S::Rfc2217, "::1", "7000"},
      {"tcp://host", false, S::Tcp, "", ""},
      {"tcp://:4001", false, S::Tcp, "", ""},
      {"tcp://host:0", false, S::Tcp, "", ""},
      {"tcp://host:65536", false, S::Tcp, "", ""},
      {"tcp://host:40x", false, S::Tcp, "", ""},
      {"tcp://::1:7000", false, S::Tcp, "", ""},
      {"tcp://host:4001/path", false, S::Tcp, "", ""},
      {"/dev/ttyUSB0", false, S::Tcp, "", ""},
  };
  for (const auto& c : cases) {
    auto u = platform::parseDeviceUrl(c.path);
    // An assertion that ends the test, because the lines below dereference the result. For a
    // refused path the scheme, host and port in the table are fillers and are not compared.
    ASSERT_EQ(u.has_value(), c.valid) << c.path;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.path;
    EXPECT_EQ(u->host, c.host) << c.path;
    EXPECT_EQ(u->port, c.port) << c.path;
  }
  EXPECT_TRUE(platform::isNetworkPath("tcp://host"));
  EXPECT_FALSE(platform::isNetworkPath("/dev/ttyS0"));
}

// --- A scripted RFC 2217 server ---------------------------------------------------

// A listening socket on a free loopback port.
int listenOn(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero from the initialisation, which asks the kernel to choose a free one;
  // getsockname below reads the choice back for the caller. The caller owns the returned
  // descriptor and closes it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
    throw std::runtime_error("bind");
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return s;
}

// A server thread that handles one connection at a time and stays up between them, so a client can
// drop and reconnect. What it records is kept across connections, and its behaviour is fixed by
// the script given at construction; send and flood change what it does while it runs.
class ScriptedServer {
 public:
  struct Script {
    bool acceptComPort = true;
    bool answerControl = true;
    // The default of -1 matches no command, because the code it is compared with is an unsigned
    // byte.
    int refuse = -1;             // a COM-PORT command answered with another value
    bool refuseControl = false;  // SET-CONTROL answered with another value
    int closeOnFrame = 0;        // the first N connections close on receiving data
    // The answer to the data of a whole frame (sent stuffed).
    std::function<std::string(const std::string&)> answer;
  };

  // The listener and the stop pipe must exist before the thread starts, since its first step is to
  // poll both. The port is known by then as well, so url() can be used as soon as the constructor
  // returns.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = listenOn(port_);
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }
  // The byte written to the pipe wakes whichever poll the thread is in. It is not read back, so
  // the pipe stays readable and the inner and outer loops both see it. The descriptors are closed
  // after the join, because the thread uses them until then.
  ~ScriptedServer() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::string url(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // The COM-PORT commands received, "CODE VALUE" in hex.
  std::vector<std::string> commands() {
    std::lock_guard l(m_);
    return commands_;
  }
  // The data bytes with stuffing and Telnet commands removed, from all connections in a row.
  // Compare raw(), which holds the bytes just as they came over the wire.
  std::string data() {
    std::lock_guard l(m_);
    return data_;
  }
  std::string raw() {
    std::lock_guard l(m_);
    return raw_;
  }
  int connections() const { return connections_; }
  // Sends data (stuffed) to the client now.
  void send(const std::string& bytes) {
    // The bytes are queued here and written by the server thread on its next pass, at most about
    // 10 ms later when it is idle. If no client is connected they wait for the next connection.
    std::lock_guard l(m_);
    pending_ += r::escape(bytes);
  }
  // From now on sends the raw bytes of `pattern` over and over, about `bytes`
  // of them in all, and reads what the client sends only if `reading`.
  void flood(const std::string& pattern, std::size_t bytes, bool reading) {
    std::lock_guard l(m_);
    floodPattern_ = pattern;
    // With the 27-byte Requests pattern, 1 MiB is cut from 1048576 to 1048572 bytes, which is
    // 38836 patterns. Ending on a whole pattern matters: a command left open would swallow the
    // first data byte sent afterwards.
    floodLeft_ = pattern.empty() ? 0 : bytes / pattern.size() * pattern.size();  // whole patterns
    reading_ = reading;
  }
  // Whether the whole flood went out (or the client went away).
  bool flooded() {
    std::lock_guard l(m_);
    // Both parts have to be empty, since floodLeft_ counts what has not yet been built into a
    // chunk and floodOut_ holds a chunk that may be partly sent.
    return floodLeft_ == 0 && floodOut_.empty();
  }
  // The negotiations received, "VERB OPTION" in hex.
  std::vector<std::string> negotiations() {
    std::lock_guard l(m_);
    return negotiations_;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      // Checked before accept, which would block if the stop pipe was what woke the poll and no
      // client is waiting.
      if (p[1].revents) return;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before serving, so the first connection is number 1: with closeOnFrame at 1 it is
      // closed on its first frame and the second one is served normally.
      connections_ += 1;
      bool stop = serve(c, connections_ <= script_.closeOnFrame);
      ::close(c);
      if (stop) return;
    }
  }

  // The client may already be gone when an answer is written. MSG_NOSIGNAL turns that into an
  // error result, which is ignored here, instead of a SIGPIPE that would end the whole test
  // process.
  void writeTo(int c, const std::string& b) { (void)!::send(c, b.data(), b.size(), MSG_NOSIGNAL); }

  // Puts out what it can of the flood without waiting; true while some is left.
  bool floodSome(int c) {
    std::lock_guard l(m_);
    // A new chunk is built once the last one is out completely, so a long flood costs about 64 KiB
    // of memory here and not its full length. With a 27-byte pattern a chunk is 2428 copies, or
    // 65556 bytes. This matters to the test that measures the growth of the process, since the
    // server lives in the same process.
    if (floodOut_.empty() && floodLeft_ > 0) {
      while (floodOut_.size() < 65536 && floodOut_.size() < floodLeft_) floodOut_ += floodPattern_;
      floodOut_.resize(std::min(floodOut_.size(), floodLeft_));
      floodLeft_ -= floodOut_.size();
    }
    if (floodOut_.empty()) return false;
    // Sent without waiting, because the lock is held and the client may not be reading. A partial
    // send is normal: the part that went out is erased and the rest goes first on the next pass. A
    // full socket buffer is no error, just a reason to try again later.
    ssize_t n = ::send(c, floodOut_.data(), floodOut_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) floodOut_.erase(0, static_cast<std::size_t>(n));
    else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      floodOut_.clear();  // the client left
      floodLeft_ = 0;
    }
    return !floodOut_.empty() || floodLeft_ > 0;
  }

  // Serves one connection; true when asked to stop.
  bool serve(int c, bool closeOnFrame) {
    // The decoder and the partial frame belong to one connection. They carry commands and frames
    // that arrive in several pieces from one recv to the next, and nothing of them leaks into the
    // following connection.
    r::Decoder d;
    std::string frame;
    for (;;) {
      bool reading;
      {
        std::lock_guard l(m_);
        // Queued data goes out before the next piece of a flood, and a partial send may have
        // stopped inside a three-byte command. A test that needs its data behind the flood
        // therefore waits for flooded() before calling send().
        if (!pending_.empty()) writeTo(c, std::exchange(pending_, {}));
        reading = reading_;
      }
      const bool flooding = floodSome(c);
      // Not reading, the connection is left alone unless there is flood to put out.
      const short wanted = static_cast<short>((reading ? POLLIN : 0) | (flooding ? POLLOUT : 0));
      // A descriptor of -1 makes poll skip the entry. Without that, a hang-up would be reported at
      // once on every pass even with no events asked for, and the loop would spin. The 10 ms limit
      // is how soon a send() or flood() called meanwhile is noticed.
      pollfd p[2] = {{wanted ? c : -1, wanted, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, 10);
      if (p[1].revents) return true;
      // A wake-up for writing alone goes back to the top to put out more of the flood. POLLHUP is
      // let through so that recv can report the end of the connection.
      if (!reading || !(p[0].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      std::string data;
      std::vector<r::Event> events;
      d.feed(std::string_view(buf, static_cast<std::size_t>(n)), data, events);
      {
        std::lock_guard l(m_);
        raw_.append(buf, static_cast<std::size_t>(n));
        data_ += data;
      }
      for (const auto& e : events) {
        using namespace r::telnet;
        if (e.kind == r::Event::Kind::Negotiation) {
          {
            std::lock_guard l(m_);
            negotiations_.push_back(toHex(std::string{char(e.verb), char(e.option)}));
          }
          // This end keeps no record of options: it replies to each WILL and DO, repeated or not,
          // and lets WONT and DONT pass in silence. It is the client that has to keep the two from
          // answering each other for ever.
          if (e.verb == WILL)
            writeTo(c, r::negotiation(e.option == ComPort && !script_.acceptComPort ? DONT : DO, e.option));
          if (e.verb == DO) writeTo(c, r::negotiation(WILL, e.option));
          continue;
        }
        if (e.option != ComPort || e.payload.empty()) continue;
        auto code = static_cast<uint8_t>(e.payload[0]);
        std::string value = e.payload.substr(1);
        {
          std::lock_guard l(m_);
          // Recorded before the answer is written. A client that has received the answer can
          // therefore rely on the command being in commands(), which lets a test read the list
          // right after a successful open without waiting.
          commands_.push_back(toHex(e.payload));
        }
        if (code == r::SetControl && !script_.answerControl) continue;
        // A refusal is an answer that carries another value than the one asked for: a request for
        // data size 08 comes back as 09, and baud 00 00 25 80 comes back as 00 00 25 81.
        if (code == script_.refuse || (code == r::SetControl && script_.refuseControl))
          value.back() = static_cast<char>(value.back() + 1);
        // The answer uses the command's code plus the server offset, so 01 for the baud rate is
        // answered as 65 in hex. The value is echoed, which is how the server says what is now in
        // force.
        writeTo(c, r::command(static_cast<uint8_t>(code + r::ServerOffset), value));
      }
      frame += data;
      // A whole frame: start, address, function, length, payload, checksum, end.
      while (frame.size() >= 4 && frame.size() >= static_cast<unsigned char>(frame[3]) + 6u) {
        // The fourth byte is the payload length and the other parts take six bytes. FE 01 1F 00 1E
        // F0 has length 00, so it is complete at six; with a length of 2 the frame would need
        // eight. Frames arriving together are split and answered one after the other.
        std::size_t size = static_cast<unsigned char>(frame[3]) + 6u;
        std::string q = frame.substr(0, size);
        frame.erase(0, size);
        // The connection is closed with the request received and no reply sent, which is the
        // moment when the client is waiting for one.
        if (closeOnFrame) return false;
        if (script_.answer) writeTo(c, r::escape(script_.answer(q)));
      }
    }
  }

  Script script_;
  int listener_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  // Guards the records, the queued data, the flood state and reading_, all shared between the test
  // and the server thread. The script is not covered because it does not change after
  // construction, and connections_ is atomic instead.
  std::mutex m_;
  std::vector<std::string> commands_;
  std::string data_, raw_, pending_;
  std::vector<std::string> negotiations_;
  std::string floodPattern_, floodOut_;
  std::size_t floodLeft_ = 0;
  // While false the server does not call recv, so the client's bytes pile up in the socket buffers
  // and then in the client itself.
  bool reading_ = true;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Builds the reply of the terminal that was asked. The address byte holds two decimal digits, one
// per half: 0x32 gives 3 * 10 + 2 = 32. The payload is 01 23, which the client hands out as the
// text "0123".
std::string statusOf(const std::string& q) {
  return test::reply(static_cast<unsigned char>(q[1]) / 16 * 10 + static_cast<unsigned char>(q[1]) % 16, 0,
                     hex("01 23"));
}

using Script = ScriptedServer::Script;
// Starts from the default script, so a test names just the fields in which its server differs.
Script scriptWith(const std::function<void(Script&)>& change) {
  Script r;
  change(r);
  return r;
}

ExchangeOptions options(std::optional<int32_t> attempts, int32_t timeoutMs) {
  ExchangeOptions o;
  o.attempts = attempts;
  o.replyTimeoutMs = timeoutMs;
  return o;
}

TEST(Rfc2217Device, NegotiatesEachLineSetting) {
  struct Case {
    int32_t baud;
    const char* parity;
    int32_t dataBits;
    const char* stopBits;
    const char* commands;
  };
  // The expected strings fix the order as well as the values: baud rate, data size, parity, stop
  // size. For 2400,S,5,1.5 that is 01 with 00 00 09 60 (0x960), then 02 05, 03 05 and 04 03. The
  // whole list is compared, so an additional command during the open fails the test too.
  const Case cases[] = {
      {9600, "N", 8, "1", "01 00 00 25 80, 02 08, 03 01, 04 01"},
      {19200, "M", 7, "2", "01 00 00 4B 00, 02 07, 03 04, 04 02"},
      {2400, "S", 5, "1.5", "01 00 00 09 60, 02 05, 03 05, 04 03"},
      {115200, "E", 6, "1", "01 00 01 C2 00, 02 06, 03 03, 04 01"},
      {1200, "O", 8, "2", "01 00 00 04 B0, 02 08, 03 02, 04 02"},
  };
  for (const auto& c : cases) {
    ScriptedServer s(Script{});
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(), c.baud, c.parity, c.dataBits, c.stopBits)) << v.lastOpenError().message;
    std::string seen;
    for (const auto& x : s.commands()) seen += (seen.empty() ? "" : ", ") + x;
    EXPECT_EQ(seen, c.commands) << c.baud << c.parity;
  }
}

TEST(Rfc2217Device, RefusalsAreErrors) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    int32_t number;
  };
  // The two kinds of refusal must stay apart: a server without the COM-PORT option cannot be
  // opened at all, while one that answers a setting with another value is reported as not
  // supporting the settings.
  std::vector<Case> cases = {
      {"no COM-PORT-OPTION", scriptWith([](Script& r) { r.acceptComPort = false; }), errc::OpenFailed},
      {"baud rate", scriptWith([](Script& x) { x.refuse = r::SetBaudRate; }), errc::InvalidSettings},
      {"data size", scriptWith([](Script& x) { x.refuse = r::SetDataSize; }), errc::InvalidSettings},
      {"parity", scriptWith([](Script& x) { x.refuse = r::SetParity; }), errc::InvalidSettings},
      {"stop size", scriptWith([](Script& x) { x.refuse = r::SetStopSize; }), errc::InvalidSettings},
  };
  for (auto& c : cases) {
    ScriptedServer s(c.script);
    cVornDll v;
    EXPECT_FALSE(v.InitComPort(s.url(), 9600, "N", 8, "1")) << c.name;
    EXPECT_EQ(v.lastOpenError().number, c.number) << c.name << ": " << v.lastOpenError().message;
    EXPECT_FALSE(v.PortOpen()) << c.name;
  }
  // The open succeeds although this server refuses SET-CONTROL, because opening sends none. The
  // refusal shows up with the first exchange on a type 1 line, which has to switch DTR before its
  // frame.
  ScriptedServer s(scriptWith([](Script& r) { r.refuseControl = true; }));
  cVornDll v;
  ASSERT_TRUE(v.InitComPort(s.url(), 9600, "N", 8, "1"));
  v.setTipoComunicacao(1);
  EXPECT_EQ(test::errorOf<DeviceError>([&] { v.baSolicitaStatus(1); }), errc::LineControlFailed)
      << "a refused DTR switch must raise";
}

TEST(Rfc2217Device, TypeOneLineSwitchesDtrAroundTheFrame) {
  // Some servers carry out SET-CONTROL without answering it. The exchange has to succeed either
  // way, so a missing answer may not be treated like a refused one.
  for (bool answers : {true, false}) {
    ScriptedServer s(scriptWith([&](Script& r) {
      r.answerControl = answers;
      r.answer = statusOf;
    }));
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(), 9600, "N", 8, "1"));
    v.setTipoComunicacao(1);
    // Two turns, so that the switch-off after the first frame is also checked to come before the
    // switch-on for the second.
    for (int turn = 0; turn < 2; ++turn) {
      v.baSolicitaStatus(1);
      ASSERT_EQ(v.chegaramDadosRelogio(1), OK) << "server answers SET-CONTROL: " << answers;
      EXPECT_EQ(v.getDadosRelogio(1), "0123");
    }
    // DTR on before each frame and off after it, in the order the server saw
    // (its thread may still be reading the last switch).
    auto on = toHex(r::setControl(r::DtrOn)), off = toHex(r::setControl(r::DtrOff));
    auto frame = toHex(hex("FE 01 1F 00 1E F0"));
    // Looks for on, frame, off, twice over, with each search starting at the previous hit. That is
    // enough because neighbouring parts differ, so a part cannot match at the place of the one
    // before it. Other bytes in between are allowed, such as the option negotiation at the start.
    auto inOrder = [&] {
      auto raw = toHex(s.raw());
      std::size_t p = 0;
      for (int turn = 0; turn < 2; ++turn)
        for (const auto& part : {on, frame, off}) {
          p = raw.find(part, p);
          if (p == std::string::npos) return false;
        }
      return true;
    };
    const auto deadline = steady_clock::now() + seconds(10);
    while (!inOrder() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(inOrder()) << toHex(s.raw());
  }
}

TEST(Rfc2217Device, RtsAndPurgeAndStuffingBothWays) {
  ScriptedServer s(Script{});
  auto d = makeSystemSerialDevice();
  std::string received;
  // The callback may be given the four bytes in several pieces, so they are collected and the
  // length decides when to stop waiting.
  d->onReceive([&](std::string_view b) { received += b; });
  d->open(s.url(), "9600,N,8,1");
  d->setModemLine(ModemLine::RTS, true);
  d->setModemLine(ModemLine::RTS, false);
  d->discardInput();
  d->write(hex("FE FF 01 FF"));
  d->drain();
  s.send(hex("FF 02 FF FF"));
  const auto deadline = steady_clock::now() + seconds(10);
  while (received.size() < 4 && steady_clock::now() < deadline) EventLoop::current().runFor(milliseconds(10));
  EXPECT_EQ(toHex(received), "FF 02 FF FF");
  while (s.data().size() < 4 && steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(toHex(s.data()), "FE FF 01 FF");
  // The decoded data alone cannot show this: FF bytes sent without doubling would be misread at
  // the other end, but the raw bytes tell directly whether the client doubled them.
  EXPECT_NE(toHex(s.raw()).find("FE FF FF 01 FF FF"), std::string::npos) << "stuffed on the wire";
  auto cmds = s.commands();
  // Searched for and not compared as a whole list, since the settings sent by the open come first.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "05 0B"), cmds.end()) << "RTS on";
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "05 0C"), cmds.end()) << "RTS off";
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0C 01"), cmds.end()) << "purge of the server's receive buffer";
}

TEST(NetworkDevice, ADroppedConnectionIsALostLineAndInitComPortReconnects) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    ScriptedServer s(scriptWith([](Script& r) {
      r.closeOnFrame = 1;
      r.answer = statusOf;
    }));
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(scheme), 9600, "N", 8, "1")) << scheme;
    // The 5000 ms reply time is set so that the limit of 4000 ms below can tell the two endings
    // apart: an exchange that missed the closed connection would run past it.
    v.setNextExchangeOptions(options(std::nullopt, 5000));
    EXPECT_EQ(test::errorOf<DeviceError>([&] { v.baSolicitaStatus(1); }), errc::LineLost)
        << scheme << ": a closed connection must raise";
    EXPECT_EQ(v.lastExchange().end, ExchangeReport::End::LineLost) << scheme;
    EXPECT_LT(v.lastExchange().elapsed, milliseconds(4000)) << scheme << ": not a time-out";
    EXPECT_FALSE(v.PortOpen());
    ASSERT_TRUE(v.InitComPort(s.url(scheme), 9600, "N", 8, "1")) << scheme;
    v.baSolicitaStatus(1);
    EXPECT_EQ(v.chegaramDadosRelogio(1), OK) << scheme;
    // One connection for each InitComPort. A higher count would mean that the device reconnected
    // or retried on its own after the loss.
    EXPECT_EQ(s.connections(), 2);
  }
}

// Requests for options of both sides, over and over, among them options we
// refuse (ECHO, STATUS, TERMINAL-TYPE, NAWS) and some already agreed.
constexpr const char* Requests = "FF FD 01 FF FD 05 FF FD 18 FF FD 1F FF FB 01 FF FB 18 FF FD 00 FF FB 03 FF FD 2C";

// Runs the thread's loop until `done`, for `within` at most.
bool runLoopUntil(const std::function<bool()>& done, milliseconds within) {
  // The condition is checked before the clock, so something already true succeeds without running
  // the loop. The loop runs in slices of 5 ms, which is how late a change made by the server
  // thread may be noticed.
  const auto deadline = steady_clock::now() + within;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    EventLoop::current().runFor(milliseconds(5));
  }
  return true;
}

// Reads the resident memory of this process from the VmRSS line. The number starts after the six
// characters of "VmRSS:"; stol skips the blanks before it and stops at the unit. Without such a
// line the result is -1, which the caller's check for a positive value catches.
long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Rfc2217Device, ARepeatedRequestIsAnsweredOnce) {
  ScriptedServer s(Script{});
  auto d = makeSystemSerialDevice();
  std::string received;
  d->onReceive([&](std::string_view b) { received += b; });
  d->open(s.url(), "9600,N,8,1");
  // The negotiations of the open itself are skipped by remembering how many there were; what comes
  // after this index was caused by the flood.
  const std::size_t handshake = s.negotiations().size();
  s.flood(hex(Requests), 1 << 20, true);
  ASSERT_TRUE(runLoopUntil([&] { return s.flooded(); }, seconds(30)));
  s.send("Z");  // after the whole flood: once here, every request was taken
  ASSERT_TRUE(runLoopUntil([&] { return received.find('Z') != std::string::npos; }, seconds(30)));
  // Behind every answer on the wire; a queue of answers may hold it past
  // the time a write allows, but it goes in the end.
  try {
    d->write("Q");
  } catch (const DeviceError&) {
  }
  ASSERT_TRUE(runLoopUntil([&] { return s.data().find('Q') != std::string::npos; }, seconds(30)));
  auto all = s.negotiations();
  std::string answers;
  // At most twelve are listed, twice the number expected. That shows any surplus while keeping the
  // failure message short if thousands were sent.
  for (std::size_t i = handshake; i < all.size() && i < handshake + 12; ++i)
    answers += (answers.empty() ? "" : ", ") + all[i];
  // Six of the nine requests are refusals: DO for 01, 05, 18 and 1F gives FC, WILL for 01 and 18
  // gives FE. The other three, 00, 03 and 2C, are in force since the open and need no answer. Over
  // some 38000 rounds each refusal must appear once.
  EXPECT_EQ(answers, "FC 01, FC 05, FC 18, FC 1F, FE 01, FE 18") << all.size() - handshake << " answers in all";
  EXPECT_TRUE(d->isOpen());
}

TEST(Rfc2217Device, AFloodFromAServerThatNeverReadsLeavesMemoryFlat) {
  ScriptedServer s(Script{});
  auto d = makeSystemSerialDevice();
  std::string received;
  d->onReceive([&](std::string_view b) { received += b; });
  d->open(s.url(), "9600,N,8,1");
  // Measured after the open, so the memory needed for the connection itself is not counted as
  // growth.
  const long before = residentKiB();
  ASSERT_GT(before, 0);
  // An answer is as long as a request, three bytes. A client that queued answers to repeated
  // requests for a server that does not read would hold memory in proportion to the 32 MiB, where
  // the few answers really owed take almost none.
  s.flood(hex(Requests), 32 << 20, false);
  ASSERT_TRUE(runLoopUntil([&] { return s.flooded(); }, seconds(60)));
  s.send("Z");
  ASSERT_TRUE(runLoopUntil([&] { return received.find('Z') != std::string::npos; }, seconds(60)));
  const long grown = residentKiB() - before;
  // Kept in the test report even when the test passes, so the growth can be followed over time.
  RecordProperty("residentGrowthKiB", std::to_string(grown));
#ifndef __SANITIZE_ADDRESS__  // whose quarantine keeps freed blocks resident
  EXPECT_LT(grown, 32 * 1024) << "KiB more after 32 MiB of requests";
#endif
  EXPECT_TRUE(d->isOpen()) << "the few answers owed fit the socket";
}

TEST(NetworkDevice, AServerThatStopsReadingLosesTheLine) {
  struct Case {
    const char* scheme;
    const char* flood;  // what the server sends meanwhile
  };
  // The server stops reading in all four cases and differs in what it sends meanwhile: nothing,
  // requests that need no further answers, or a change that has to be answered each time. Traffic
  // coming in must not be mistaken for a sign that our own bytes are being taken.
  const Case cases[] = {
      {"tcp", ""},
      {"rfc2217", ""},
      {"rfc2217", Requests},
      // BINARY off and on again: each change is answered, as the RFC wants.
      {"rfc2217", "FF FE 00 FF FD 00"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.scheme) + " with \"" + c.flood + "\"";
    ScriptedServer s(Script{});
    auto d = makeSystemSerialDevice();
    std::vector<DeviceError> losses;
    d->onLineLost([&](const DeviceError& e) { losses.push_back(e); });
    d->open(s.url(c.scheme), "921600,N,8,1");
    // An empty pattern sends nothing; the call is then made just to stop the server from reading.
    s.flood(hex(c.flood), *c.flood ? 8 << 20 : 0, false);
    // Our writes go on until the socket and then the queue are full.
    const std::string block(160 * 1024, '\x55');
    std::optional<DeviceError> raised;
    const auto deadline = steady_clock::now() + seconds(20);
    while (!raised && steady_clock::now() < deadline) {
      try {
        d->write(block);
      } catch (const DeviceError& e) {
        // Two failures have to be told apart here. WriteFailed means this block was not taken in
        // time but the line is still up, so writing goes on; another error ends the loop and is
        // examined below.
        if (e.number() != errc::WriteFailed) raised = e;  // not taken in time: the queue still grows
      }
    }
    // Exactly one report is expected, however many writes fail. The callback and the exception
    // seen by the writer must give the same reason.
    EXPECT_EQ(losses.size(), 1u) << name << ": the line was not reported lost";
    if (losses.empty()) continue;
    EXPECT_EQ(losses[0].number(), errc::LineLost) << name;
    EXPECT_NE(std::string(losses[0].what()).find("stopped reading"), std::string::npos)
        << name << ": " << losses[0].what();
    ASSERT_TRUE(raised) << name;
    EXPECT_EQ(raised->number(), errc::LineLost) << name << ": " << raised->what();
    EXPECT_NE(std::string(raised->what()).find("stopped reading"), std::string::npos) << name << ": " << raised->what();
    EXPECT_FALSE(d->isOpen()) << name;
  }
}

TEST(NetworkDevice, AWriteLargerThanTheQueueIsRefusedAndTheLineStays) {
  for (const char* scheme : {"tcp", "rfc2217"}) {
    ScriptedServer s(Script{});
    auto d = makeSystemSerialDevice();
    d->open(s.url(scheme), "921600,N,8,1");
    try {
      // One MiB in a single call is more than the queue accepts, unlike the 160 KiB blocks of the
      // test above. It must be turned down without breaking the line, as the short frame sent next
      // has to arrive.
      d->write(std::string(1 << 20, '\x55'));
      ADD_FAILURE() << scheme << ": a MiB at once must be refused";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.number(), errc::WriteFailed) << scheme << ": " << e.what();
    }
    ASSERT_TRUE(d->isOpen()) << scheme;
    d->write(hex("FE 01 1F 00 1E F0"));
    ASSERT_TRUE(runLoopUntil([&] { return s.data().find(hex("FE 01 1F 00 1E F0")) != std::string::npos; }, seconds(10)))
        << scheme;
  }
}

TEST(NetworkDevice, OpenErrors) {
  cVornDll v;
  int port = 0;
  int closed = listenOn(port);
  ::close(closed);  // nobody listens there now
  struct Case {
    std::string path;
    int32_t number;
  };
  // A well-formed address where the connection is refused gives OpenFailed, while a missing or
  // impossible port gives InvalidPort, both for raw TCP and for RFC 2217.
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(port), errc::OpenFailed},
      {"rfc2217://127.0.0.1:" + std::to_string(port), errc::OpenFailed},
      {"tcp://127.0.0.1", errc::InvalidPort},
      {"rfc2217://127.0.0.1:99999", errc::InvalidPort},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(v.InitComPort(c.path, 9600, "N", 8, "1")) << c.path;
    EXPECT_EQ(v.lastOpenError().number, c.number) << c.path << ": " << v.lastOpenError().message;
  }
  ScriptedServer s(Script{});
  EXPECT_FALSE(v.InitComPort(s.url("tcp"), 9600, "X", 8, "1"));
  EXPECT_EQ(v.lastOpenError().number, errc::InvalidSettings);
}

TEST(NetworkDevice, ConnectingTimesOutWithoutHoldingTheThread) {
  // A listener that never accepts, its backlog filled: the kernel drops
  // further SYNs, so a connect neither succeeds nor fails.
  int port = 0;
  int s = listenOn(port);
  ::listen(s, 0);
  std::vector<int> filler;
  // The results are ignored, since some of these connects may stay pending. The sockets are kept
  // in the list until the end of the test, because closing them early could give back the places
  // they occupy in the backlog.
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    filler.push_back(c);
  }
  // The device is made directly and not through the system factory, because this way takes the
  // timeouts; 300 ms keeps the wait short.
  platform::NetworkTimeouts t;
  t.connect = milliseconds(300);
  auto d = platform::makeNetworkSerialDevice(t);
  bool ran = false;  // work posted to the thread's loop runs during the wait
  // The posted work can run only if open() keeps the thread's loop going while it waits. If open()
  // simply blocked, the flag would still be false at the check after it.
  EventLoop::current().post([&] { ran = true; });
  const auto start = steady_clock::now();
  try {
    d->open("tcp://127.0.0.1:" + std::to_string(port), "9600,N,8,1");
    ADD_FAILURE() << "the connection cannot have been made";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::OpenFailed) << e.what();
    EXPECT_NE(std::string(e.what()).find("within 300 ms"), std::string::npos) << e.what();
  }
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, milliseconds(5000));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(d->isOpen());
  for (int c : filler) ::close(c);
  ::close(s);
}

// --- vorn-sim --listen --------------------------------------------------------------

TEST(VornSimListen, ServesTheTerminalsOverTcp) {
  // Close-on-exec keeps the child from inheriting the two original descriptors. The copy made on
  // descriptor 1 does not carry that flag, so the child's standard output still leads into the
  // pipe.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Port 0 lets the simulator find a free port. It prints the resulting address as its first line,
  // which is read below and used unchanged as the port name.
  std::vector<std::string> args = {VORN_SIM, "--clocks", "1,7", "--listen", "tcp:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so 0 is success. The parent then closes its copy
  // of the writing end; while it stayed open, a child that died before printing would leave the
  // read below waiting for ever.
  ASSERT_EQ(posix_spawn(&pid, VORN_SIM, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("tcp://127.0.0.1:", 0), 0u) << line;
  {
    // The client lives in a block of its own so that it is gone before the simulator is told to
    // stop.
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(line, 9600, "N", 8, "1")) << c.lastOpenError().message;
    for (int r : {1, 7}) {
      c.baSolicitaStatus(r);
      EXPECT_EQ(c.chegaramDadosRelogio(r), OK) << r;
      EXPECT_EQ(c.getFuncaoRelogio(r), MensagemStatus) << r;
    }
    c.ClosePort();
    // A second client after the first left.
    ASSERT_TRUE(c.InitComPort(line, 9600, "N", 8, "1"));
    c.rtEnviaMsg(7, "OLA");
    EXPECT_EQ(c.getFuncaoRelogio(7), MensagemOK);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The simulator has to handle SIGTERM and exit by itself with 0. Had the signal killed it,
  // WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Through ser2net ----------------------------------------------------------------

bool haveSer2net() { return ::access("/usr/sbin/ser2net", X_OK) == 0 || ::access("/usr/bin/ser2net", X_OK) == 0; }

// ser2net in front of a simulated line: raw TCP or telnet with RFC 2217.
class ThroughSer2net : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!haveSer2net()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps installs it)";
    vornsim::Config cfg;
    // Addresses 0 to 32, because the command table uses both ends of the range.
    for (int r = 0; r <= 32; ++r) cfg.clocks.insert(r);
    cfg.initialRecords = 3;
    sim = std::make_unique<vornsim::Simulator>(cfg);
    std::string pty = sim->openPty();
    sim->start();
    startServer(pty);
  }
  // Writes a configuration, starts ser2net with it and returns once a command has made it through
  // to the simulated terminal. It returns void because the assertions inside need that; a failed
  // one leaves this function with the fixture half set up.
  void startServer(const std::string& pty) {
    dir = std::filesystem::temp_directory_path() /
          ("vorn-ser2net-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    // Binding a socket to find a free port and closing it again gives a number that can be written
    // into the configuration before ser2net starts.
    int s = listenOn(port);
    ::close(s);
    const bool telnet = std::string(GetParam()) == "rfc2217";
    std::ofstream(dir / "ser2net.yaml") << "%YAML 1.1\n---\n"
                                        << "connection: &line\n"
                                        << "  accepter: " << (telnet ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                                        << port << "\n"
                                        << "  connector: serialdev," << pty << ",9600n81,local\n"
                                        << "  options:\n    kickolduser: true\n";
    std::string cfgPath = (dir / "ser2net.yaml").string(), pidPath = (dir / "ser2net.pid").string();
    std::string bin = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "/usr/bin/ser2net";
    // With -n ser2net stays in the foreground, so the process spawned here is the server itself
    // and its pid can be used to kill it and wait for it.
    std::vector<std::string> args = {bin, "-n", "-u", "-P", pidPath, "-c", cfgPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the order they are added: descriptor 1 must be opened on the log before
    // descriptor 2 is made a copy of it, or errors would go elsewhere.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it accepts a connection.
    const auto deadline = steady_clock::now() + seconds(20);
    for (;;) {
      int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (ok) break;
      ASSERT_LT(steady_clock::now(), deadline) << "ser2net did not listen on port " << port;
      std::this_thread::sleep_for(milliseconds(20));
    }
    url = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(port);
    if (!telnet) url = "tcp://127.0.0.1:" + std::to_string(port);
    c = std::make_unique<cVornDll>();
    // ser2net lets go of the line from the probe connection asynchronously:
    // until then it turns a new one away.
    while (!openLine()) ASSERT_LT(steady_clock::now(), deadline) << c->lastOpenError().message;
  }
  // A successful connect is not enough here, as ser2net may accept a client and then drop it. A
  // status request with one attempt and a 300 ms limit tells whether the way to the terminal is
  // open; a loss or a missing reply counts as not yet. These requests reach the simulator's frame
  // counter, so tests take its value first and compare differences.
  bool openLine() {
    if (!c->InitComPort(url, 9600, "N", 8, "1")) return false;
    c->setNextExchangeOptions(options(1, 300));
    try {
      c->baSolicitaStatus(1);
    } catch (const DeviceError&) {
      return false;
    }
    return c->chegaramDadosRelogio(1) == OK;
  }
  void killServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Marks the child as gone, so the call from TearDown does nothing when a test has already
      // killed the server. The pid may by then belong to another process.
      pid = -1;
    }
  }
  // Goes from the client backwards: first the connection, then the server that holds the
  // simulator's terminal open, then the simulator. GoogleTest calls this after a skipped SetUp
  // too, when the pointers are null, the pid is -1 and the directory name is empty, so each step
  // has to accept that.
  void TearDown() override {
    c.reset();
    killServer();
    sim.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::unique_ptr<vornsim::Simulator> sim;
  std::unique_ptr<cVornDll> c;
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;
  std::string url;
};

// The address is kept beside the call because the reply is looked up by it afterwards, and it has
// to match the one used inside the lambda.
struct Call {
  const char* name;
  std::function<void(cVornDll&)> call;
  int clock;
  FuncaoRelogio function;
};

// Every command method once, with the answer the simulated terminal gives.
const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"rtInsereCartao", [](cVornDll& c) { c.rtInsereCartao(1, "1234567890123456", "123456"); }, 1, MensagemOK},
      {"rtRetiraCartao", [](cVornDll& c) { c.rtRetiraCartao(1, "1234567890123456"); }, 1, MensagemOK},
      {"rtLimpaListaControle", [](cVornDll& c) { c.rtLimpaListaControle(5); }, 5, MensagemOK},
      {"rtAtualizaData", [](cVornDll& c) { c.rtAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")}); }, 1,
       MensagemOK},
      {"rtTipoAcionamento", [](cVornDll& c) { c.rtTipoAcionamento(1, CatracaDeEntrada); }, 1, MensagemOK},
      {"rtColetaMantendo", [](cVornDll& c) { c.rtColetaMantendo(10); }, 10, MensagemTemDados},
      {"rtColetaEliminando", [](cVornDll& c) { c.rtColetaEliminando(32); }, 32, MensagemTemDados},
      {"rtEnviaMsg", [](cVornDll& c) { c.rtEnviaMsg(1, "BOM DIA"); }, 1, MensagemOK},
      {"rtEnviaLiberacao",
       [](cVornDll& c) { c.rtEnviaLiberacao(1, LiberaAcesso, std::nullopt, std::nullopt, LiberaSaida); }, 1,
       MensagemOK},
      {"rtEnviaSinalSonoro", [](cVornDll& c) { c.rtEnviaSinalSonoro(2, Alarme); }, 2, MensagemOK},
      {"rtTipoViolacao", [](cVornDll& c) { c.rtTipoViolacao(0, SonoroInterno, SonoroInternoSirene); }, 0, MensagemOK},
      {"rtParametros",
       [](cVornDll& c) {
         c.rtParametros(3, ConsultaListaCartao, LiberaTodosCartoes, Habilitada, Desabilitada, ListaBloqueios, 16);
       },
       3, MensagemOK},
      {"rtLerTeclado", [](cVornDll& c) { c.rtLerTeclado(4, FinalizadorEnter, Senha, 6); }, 4, MensagemOK},
      {"baInsereCartao", [](cVornDll& c) { c.baInsereCartao(1, "1234567890123456", AcessoLivre, 2, 5); }, 1,
       MensagemOK},
      {"baRetiraCartao", [](cVornDll& c) { c.baRetiraCartao(3, "0000000000123456"); }, 3, MensagemOK},
      {"baLimpaProgramacao", [](cVornDll& c) { c.baLimpaProgramacao(2, Feriados); }, 2, MensagemOK},
      {"baAtualizaFeriados",
       [](cVornDll& c) {
         // The first two calls prepare the list and put no frame on the line. The test relies on
         // that, as it counts one frame for each entry of this table.
         c.ResetaFeriados();
         c.IncluiFeriado(25, 12);
         c.baAtualizaFeriados(1);
       },
       1, MensagemOK},
      {"baAtualizaData", [](cVornDll& c) { c.baAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")}); }, 1,
       MensagemOK},
      {"baProgramaMsg", [](cVornDll& c) { c.baProgramaMsg(1, Funcao19, "ENTRADA"); }, 1, MensagemOK},
      {"baProgramaAcionamento", [](cVornDll& c) { c.baProgramaAcionamento(2, CatracaBidirecionalDepSensor, "0030"); },
       2, MensagemOK},
      {"baAlteraTurno", [](cVornDll& c) { c.baAlteraTurno(1, 3, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0); },
       1, MensagemOK},
      {"baProgramaSirene",
       [](cVornDll& c) {
         c.baProgramaSirene(1, 1, 12, 0, Externo, 10, Ligado, Ligado, Ligado, Ligado, Ligado, Desligado, Desligado);
       },
       1, MensagemOK},
      {"baSalvaPonteiroColeta", [](cVornDll& c) { c.baSalvaPonteiroColeta(1); }, 1, MensagemOK},
      {"baColetaMantendo", [](cVornDll& c) { c.baColetaMantendo(12); }, 12, MensagemTemDados},
      {"baRestauraPonteiroColeta", [](cVornDll& c) { c.baRestauraPonteiroColeta(1); }, 1, MensagemOK},
      {"baColetaEliminando", [](cVornDll& c) { c.baColetaEliminando(7); }, 7, MensagemTemDados},
      {"baLimpaBufferColeta", [](cVornDll& c) { c.baLimpaBufferColeta(31); }, 31, MensagemOK},
      {"baAlteraJornada", [](cVornDll& c) { c.baAlteraJornada(1, 2, 1, 1, 1, 1, 1, 2, 0); }, 1, MensagemOK},
      {"baInsereCodAlternativo", [](cVornDll& c) { c.baInsereCodAlternativo(1, "123456", "0000000000000001"); }, 1,
       MensagemOK},
      {"baRetiraCodAlternativo", [](cVornDll& c) { c.baRetiraCodAlternativo(7, "123456"); }, 7, MensagemOK},
      {"baIniciaBackUp", [](cVornDll& c) { c.baIniciaBackUp(1); }, 1, MensagemOK},
      {"baProgramaContadorAcesso", [](cVornDll& c) { c.baProgramaContadorAcesso(1, 0, 5); }, 1, MensagemOK},
      {"baProgramaAmostragem", [](cVornDll& c) { c.baProgramaAmostragem(0, 5); }, 0, MensagemOK},
      {"baProgramaHorarioVerao", [](cVornDll& c) { c.baProgramaHorarioVerao(1, 15, 10, 20, 2); }, 1, MensagemOK},
      {"baSolicitaStatus", [](cVornDll& c) { c.baSolicitaStatus(5); }, 5, MensagemStatus},
  };
  return all;
}

TEST_P(ThroughSer2net, EveryCommandOnAPlainAndATypeOneLine) {
  for (int type : {0, 1}) {
    c->setTipoComunicacao(type);
    const auto before = sim->counters().frames;
    for (const auto& m : calls()) {
      m.call(*c);
      ASSERT_EQ(c->chegaramDadosRelogio(m.clock), OK) << m.name << " on a line of type " << type;
      EXPECT_EQ(c->getFuncaoRelogio(m.clock), m.function) << m.name << " on a line of type " << type;
      // Without this a frame lost on the way and sent again would go unnoticed, since the final
      // result would still be OK.
      EXPECT_EQ(c->lastExchange().attempts, 1) << m.name << " on a line of type " << type;
      c->getDadosRelogio(m.clock);
    }
    // Compares what the terminal side saw with what was called: a repeated, split or missing
    // command changes the count. The difference is used because the counter also holds the
    // requests made during SetUp.
    EXPECT_EQ(sim->counters().frames - before, calls().size()) << "type " << type;
  }
  // The card insertions in the table go to address 1, so a card at address 2 would mean that a
  // frame reached the wrong terminal.
  EXPECT_EQ(sim->state()["2"]["cards"].size(), 0u);
}

TEST_P(ThroughSer2net, TheServerKilledMidCommandIsALostLine) {
  vornsim::Faults f;
  f.dropNext = 1;
  sim->setFaults(f);  // the terminal stays silent: the command is mid-way when killed
  const auto before = sim->counters().frames;
  // The kill has to come from another thread, because this one is inside the command until it
  // ends. The simulator's counter moving is the sign that the frame has passed through ser2net;
  // after the 20 s limit the server is killed regardless.
  std::thread killer([&] {
    const auto deadline = steady_clock::now() + seconds(20);
    while (sim->counters().frames == before && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(2));
    killServer();
  });
  // A single attempt with 10 s to reply leaves the loss as the only early ending, and the 9 s
  // limit below confirms that it was not the time-out.
  c->setNextExchangeOptions(options(1, 10000));
  try {
    c->baSolicitaStatus(1);
    ADD_FAILURE() << "a server killed mid-command must raise";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineLost) << e.what();
  }
  // Joined before the checks that follow and before TearDown, which calls killServer as well and
  // uses the same pid.
  killer.join();
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::LineLost);
  EXPECT_LT(c->lastExchange().elapsed, milliseconds(9000)) << "ended by the loss, not the time-out";
  EXPECT_FALSE(c->PortOpen());
  EXPECT_FALSE(c->InitComPort(url, 9600, "N", 8, "1")) << "nobody listens any more";
  EXPECT_EQ(c->lastOpenError().number, errc::OpenFailed);
}

// The value serves three purposes: scheme of the address, choice of the ser2net accepter and
// suffix of the test name. Anything other than rfc2217 is set up as raw TCP, and a name suffix may
// hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2net, ::testing::Values("tcp", "rfc2217"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace vorn
