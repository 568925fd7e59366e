#pragma once
// The send-and-wait path of one instance: the attempts, the DTR direction
// sequence, the reply time-out and the bound on a reply that starts but never
// ends, on the instance's own timers and its own reply decoder.
//
// A command's exchange owns the bytes from the moment its frame goes out:
// what arrived before (a late reply to an earlier command, noise) is
// discarded right before the first write, and what arrives between commands
// is counted, never taken, so that no frame can become the answer to a
// command that did not ask for it.
//
// Replies carry an address and a function byte but nothing that ties them
// to a request. So the exchange also remembers, per clock: when an attempt
// gave up (a late reply may still come: the next frame to that clock waits
// for a quiet line, within a window learnt from the line's latency), and the
// last reply taken with how long it took (a copy of it that comes at another
// time than a reply would is held back while a real answer may follow, as is
// a reply whose function the command does not expect).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <vorn/exchange.hpp>
#include <vorn/serial_device.hpp>

#include "link/latency.hpp"
#include "link/outcome.hpp"
#include "platform/asio_loop.hpp"
#include "protocol/reply_decoder.hpp"
#include "protocol/reply_kind.hpp"
#include "timers/lite_timer.hpp"

namespace vorn::link {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string_view frame;
  int32_t clock = 0;
  protocol::ReplyKind kind = protocol::ReplyKind::Acknowledged;
  // The command is a deleting collection: its own ExchangeKind, one attempt
  // unless the host sets more.
  bool deleting = false;
};

class Exchange {
 public:
  Exchange(std::unique_ptr<SerialDevice> device, std::shared_ptr<platform::ThreadContext> context,
           OutcomeRecorder& recorder);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  SerialDevice& device() { return *device_; }
  // A line was opened: its settings, for the wire time of what it carries;
  // what was learnt of the last line is forgotten.
  void setLineSettings(const platform::LineSettings& line) {
    line_ = line;
    echoes_ = Echoes::Unknown;
    estimate_.reset();
    clocks_.clear();
    lineMark_ = nextMark();
    if (auto roundTrip = device_->probedRoundTrip()) estimate_.probe(*roundTrip);
  }

  // Link type: 1 switches DTR around each frame; 0 and others do not.
  void setLinkType(int32_t type);
  int32_t linkType() const { return linkType_; }
  void setGuardTimes(int32_t txMs, int32_t rxMs) {
    guardTx_ = txMs;
    guardRx_ = rxMs;
  }
  void setDtr(bool on) { device_->setModemLine(ModemLine::DTR, on); }
  // Which line the type-1 sequence switches; with the driver's RS-485 mode
  // there is no sequence of ours.
  void setDirection(DirectionControl d) { direction_ = d; }
  DirectionControl direction() const { return direction_; }
  // On: after each write, the same number of bytes received first must be
  // our frame, and are dropped; other bytes there are a collision. Off: the
  // type-1 rule, a copy of our frame during the receive guard is dropped.
  void setEchoSuppression(bool on) { echoSuppression_ = on; }
  bool echoSuppression() const { return echoSuppression_; }
  int32_t guardTx() const { return guardTx_; }
  int32_t guardRx() const { return guardRx_; }

  // The reply time-out in force: set by each online command, kept between
  // commands.
  void setReplyTimeout(int32_t ms) { replyTimeout_ = ms; }
  int32_t replyTimeout() const { return replyTimeout_; }
  void setOptions(ExchangeKind kind, const ExchangeOptions& options);
  void setNextOptions(const ExchangeOptions& options) { next_ = options; }

  // Sends the frame and waits for the reply, handing each outcome to the
  // recorder (the clock table). Raises DeviceError when the port is closed,
  // the line goes away, or the last attempt could not write the whole frame.
  void run(const Request& request);
  // Waits as the next frame to `clock` would before its write (the late
  // window after a give-up, the wait after "no record left", a frame under
  // way), writing nothing; the frames of the clock since the last command
  // (late ones and copies), which that command's report counts too.
  // Raises DeviceError when the port is closed or goes away meanwhile.
  int32_t awaitQuiet(int32_t clock);
  // What the line has carried for `clock`, as a number that moves with each
  // frame written to it and each frame of it received (taken, late, a copy,
  // another command's), with each sign of damage on the line (bytes in no
  // valid frame, a collision) and at each open; it never comes back. Equal
  // marks: nothing went to the clock and nothing came of it between them
  // that the line could see. Reads what has arrived first.
  uint64_t lineMark(int32_t clock);
  bool busy() const { return busy_; }
  const ExchangeReport& report() const { return report_; }
  LineLatency latency() const { return estimate_.view(line_, TypicalRequestBytes); }

 private:
  struct Attempt {
    bool replied = false;
    bool timedOut = false;
    bool failed = false;  // an invalid reply, or a write the line did not take
    bool collided = false;
    // A copy of our own frame, held back: the converter's echo, or, for the
    // deleting collections, whose "nothing left" reply is byte for byte the
    // request, perhaps the terminal's answer.
    bool echoHeld = false;
    uint8_t heldFunction = 0;
    std::string heldPayload;
    // A frame of the clock not taken at once: a copy of its previous reply
    // that came at another time than a reply would, or a function the
    // command does not expect. Taken if no better answer comes in time.
    bool candidateHeld = false;
    bool candidateIsRepeat = false;
    uint8_t candidateFunction = 0;
    std::string candidatePayload;
    std::string candidateRaw;
    bool sawInvalid = false;  // a frame that was not this clock's answer
    std::string copyDropped;  // a copy of a reply to the other kind of request, dropped
  };
  // Whether this line has shown that it echoes our frames (learnt from the
  // replies that differ from the request; forgotten at each open).
  enum class Echoes { Unknown, Yes, No };

  static uint64_t nextMark();
  template <typename OnFrame>
  void feed(std::string_view bytes, OnFrame&& onFrame);
  void guardWait(int32_t ms);
  bool attemptOver() const { return attempt_.replied || attempt_.timedOut || attempt_.failed || lineLost_; }
  void received(std::string_view bytes);
  void lost(const DeviceError& why);
  void timedOut();
  static ExchangeKind kindOf(const Request& r);

  std::shared_ptr<platform::ThreadContext> context_;
  std::unique_ptr<SerialDevice> device_;
  OutcomeRecorder& recorder_;
  protocol::ReplyDecoder decoder_;
  std::shared_ptr<timers::CLiteTimer> tmDTR_;
  std::shared_ptr<timers::CLiteTimer> tmReply_;       // the reply time-out
  std::shared_ptr<timers::CLiteTimer> tmReplyBound_;  // bounds a reply that started but never ends

  bool switchesDirection() const { return linkType_ == 1 && direction_ != DirectionControl::KernelRs485; }
  ModemLine directionLine() const { return direction_ == DirectionControl::Rts ? ModemLine::RTS : ModemLine::DTR; }

  int32_t linkType_ = 0;
  DirectionControl direction_ = DirectionControl::Dtr;
  bool echoSuppression_ = false;
  int32_t guardTx_ = 5;
  int32_t guardRx_ = 5;
  platform::LineSettings line_;  // 9600 8N1 until a line is opened
  int32_t replyTimeout_ = 200;
  ExchangeOptions perKind_[4];
  std::optional<ExchangeOptions> next_;
  uint64_t exchanges_ = 0;                // run so far: each report's number
  std::optional<int32_t> lateWindowSet_;  // the command in flight's late window, where the host set one

  // The command in flight.
  bool busy_ = false;
  bool accepting_ = false;  // bytes belong to the command in flight
  bool echoWindow_ = false;
  bool echoPossible_ =
      false;  // this attempt's frame may come back as an echo  // from our write to the end of the receive guard
  std::size_t echoLeft_ = 0;  // bytes of our echo still to come (echo suppression)
  bool collided_ = false;     // the echo was not ours: nothing counts until the next write
  std::string_view frame_;
  int32_t clock_ = 0;
  protocol::ReplyKind kind_ = protocol::ReplyKind::Acknowledged;
  // This run makes one attempt (a deleting collection's default, or the
  // options the host set): it waits on past a broken reply for the real one.
  bool runHasOneAttempt_ = false;
  Attempt attempt_;
  Echoes echoes_ = Echoes::Unknown;
  std::optional<DeviceError> lineLost_;
  ExchangeReport report_;

  // What the exchange remembers of one clock between its commands.
  struct ClockMemory {
    Clock::time_point lateUntil{};     // an attempt gave up: its reply may still come until then
    Clock::time_point gaveUpAt{};      // when that attempt gave up
    Clock::time_point troubleUntil{};  // replies went missing or came twice lately
    Clock::time_point lastWrite{};     // end of the last frame written to it
    Clock::time_point settleUntil{};   // "no record left" taken: another answer would have begun by then
    std::string lastReply;             // the last reply taken, whole
    // The last status and the last record taken: function 0 both, each
    // never the other's answer.
    std::string lastStatus, lastRecord;
    std::string lastSeen;  // the last frame from it, taken or not
    // When each frame written to it that no frame has answered yet went
    // out, oldest first: a terminal answers in order.
    std::deque<Clock::time_point> unanswered;
    Clock::duration lastDelay{};  // from the end of its frame to that reply
    int32_t giveUps = 0;          // commands in a row that gave up or needed a further attempt
    int32_t late = 0;             // frames seen between commands, for the next report
    int32_t repeats = 0;
    uint64_t mark = 0;  // moved by each frame to it or of it (see lineMark)
  };
  // The replies a protocol request is answered with fit in this many bytes,
  // and the requests the engine and the scan send in this many.
  static constexpr int32_t TypicalRequestBytes = 32;
  // Room for a network of 400 ms each way, until the line has answered.
  static constexpr int32_t FirstContactMs = 800;

  ClockMemory& memory(int32_t clock) { return clocks_[clock]; }
  void waitQuiet(Clock::time_point until);
  void settle(Clock::time_point until);
  void finishFrameUnderWay();
  void noRecordLeftTaken(ClockMemory& m, uint8_t function, bool hasPayload);
  void take(const protocol::DecodedFrame& f, bool sample);
  void takeHeld();
  void gaveUp();
  void idleFrame(const protocol::DecodedFrame& f, bool sample = true);
  const std::string* copyOfOtherKind(const ClockMemory& m, const protocol::DecodedFrame& f) const;
  void rememberPayloadReply(ClockMemory& m, const std::string& raw, bool hasPayload) const;
  void answered(ClockMemory& m, std::size_t replyBytes);
  Clock::duration wireTime(std::size_t bytes) const { return platform::wireTime(line_, bytes); }

  // Where the command in flight is: before its frame goes out (a quiet wait
  // or the transmit guard), or after it.
  enum class Phase { BeforeWrite, AfterWrite };
  Phase phase_ = Phase::BeforeWrite;
  bool sameCommand_ = false;  // a further attempt's transmit guard: a reply is this command's answer
  bool guarding_ = false;     // in a guard wait: only a valid reply ends the attempt
  bool quietEnded_ = false;   // a late frame came during the quiet wait
  Clock::time_point writeEnd_{};
  std::shared_ptr<timers::CLiteTimer> tmQuiet_;
  std::shared_ptr<timers::CLiteTimer> tmHold_;
  LatencyEstimate estimate_;
  std::unordered_map<int32_t, ClockMemory> clocks_;
  uint64_t lineMark_;  // moved by damage on the line and at each open (see lineMark)
};

}  // namespace vorn::link
