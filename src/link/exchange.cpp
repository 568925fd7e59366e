#include "link/exchange.hpp"

#include "protocol/frame.hpp"

namespace vorn::link {

using Clock = std::chrono::steady_clock;

Exchange::Exchange(std::unique_ptr<SerialDevice> device, std::shared_ptr<platform::ThreadContext> context,
                   ClockTable& table)
    : context_(std::move(context)), device_(std::move(device)), table_(table) {
  device_->onReceive([this](std::string_view bytes) { received(bytes); });
  device_->onLineLost([this](const DeviceError& why) { lost(why); });
  tmDTR_ = timers::CLiteTimer::criar();
  tmDTR_->Interval(0);
  tmDTR_->Timer = [this] { tmDTR_->Enabled(false); };
  tmTimeoutResposta_ = timers::CLiteTimer::criar();
  tmTimeoutResposta_->Interval(200);
  tmTimeoutResposta_->Timer = [this] { timedOut(); };
  tmLimiteResposta_ = timers::CLiteTimer::criar();
  tmLimiteResposta_->Interval(0);
  tmLimiteResposta_->Timer = [this] { timedOut(); };
}

Exchange::~Exchange() {
  // The device first (it closes the port), then the timers, each of which
  // stops itself.
  device_.reset();
  tmTimeoutResposta_.reset();
  tmLimiteResposta_.reset();
  tmDTR_.reset();
}

void Exchange::setLinkType(int32_t type) {
  linkType_ = type;
  if (type == 0) device_->setModemLine(ModemLine::DTR, true);
  if (type == 1) tmDTR_->Enabled(false);  // ends a guard-time wait in progress
}

void Exchange::setOptions(ExchangeKind kind, const ExchangeOptions& options) {
  auto i = static_cast<std::size_t>(kind);
  if (i < std::size(perKind_)) perKind_[i] = options;
}

ExchangeKind Exchange::kindOf(const Request& r) {
  if (r.kind == ComandoStatus) return ExchangeKind::Status;
  if (r.kind == ComandoColeta) return r.singleAttempt ? ExchangeKind::DeletingCollection : ExchangeKind::Collection;
  return ExchangeKind::Command;
}

void Exchange::guardWait(int32_t ms) {
  tmDTR_->Interval(ms);
  tmDTR_->Enabled(true);
  while (tmDTR_->Enabled() && !attempt_.replied && !lineLost_) context_->context.run_one();
  tmDTR_->Enabled(false);
}

void Exchange::run(const Request& request) {
  const auto started = Clock::now();
  const ExchangeOptions& forKind = perKind_[static_cast<std::size_t>(kindOf(request))];
  ExchangeOptions options = next_.value_or(ExchangeOptions{});
  next_.reset();
  if (!options.attempts) options.attempts = forKind.attempts;
  if (!options.replyTimeoutMs) options.replyTimeoutMs = forKind.replyTimeoutMs;
  const int32_t attempts = std::max(1, options.attempts.value_or(request.singleAttempt ? 1 : 3));
  const int32_t timeout = options.replyTimeoutMs.value_or(replyTimeout_);

  busy_ = true;
  frame_ = request.frame;
  clock_ = request.clock;
  kind_ = request.kind;
  singleAttempt_ = attempts == 1;
  lineLost_.reset();
  report_ = ExchangeReport{};
  report_.clock = request.clock;
  report_.kind = kindOf(request);
  report_.replyTimeoutMs = timeout;

  // No timer outlives the command, whichever way it ends, and no byte that
  // arrives after it counts for it.
  struct Cleanup {
    Exchange& x;
    Clock::time_point started;
    ~Cleanup() {
      x.tmTimeoutResposta_->Enabled(false);
      x.tmLimiteResposta_->Enabled(false);
      x.tmDTR_->Enabled(false);
      x.accepting_ = false;
      x.echoWindow_ = false;
      x.echoPossible_ = false;
      x.echoLeft_ = 0;
      x.collided_ = false;
      x.busy_ = false;
      x.report_.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    }
  } cleanup{*this, started};

  // The largest reply at 12 bits a byte (8 data, parity, 2 stop), in ms.
  const int32_t largestReplyMs =
      static_cast<int32_t>((static_cast<int64_t>(protocol::MaiorQuadro) * 12 * 1000 + baud_ - 1) / baud_);
  tmTimeoutResposta_->Interval(timeout);

  std::optional<DeviceError> writeFailure;
  for (int32_t n = 1; n <= attempts; ++n) {
    attempt_ = Attempt{};
    writeFailure.reset();
    if (n > 1 && !device_->isOpen()) break;

    if (switchesDirection()) {
      device_->setModemLine(directionLine(), true);
      guardWait(guardTx_);
    }
    if (lineLost_) break;
    if (attempt_.replied) {
      // A late answer to an earlier attempt of this same frame, during this
      // attempt's transmit guard: no need to send it again.
      report_.end = ExchangeReport::End::Reply;
      return;
    }
    if (n == 1) {
      // Whatever is waiting arrived before our frame: it cannot be its reply.
      decoder_.reset();
      device_->discardInput();
      accepting_ = true;
    }
    echoWindow_ = linkType_ == 1 && !echoSuppression_;
    echoPossible_ = echoWindow_;
    echoLeft_ = echoSuppression_ ? frame_.size() : 0;
    collided_ = false;
    try {
      device_->write(frame_);
    } catch (const DeviceError& e) {
      // The line went away under the write: the report says so.
      if (e.number() == errc::LineLost) report_.end = ExchangeReport::End::LineLost;
      if (e.number() != errc::WriteFailed) throw;
      // A frame the line did not take whole is a failed attempt.
      writeFailure = e;
      report_.end = ExchangeReport::End::WriteFailed;
      continue;
    }
    report_.attempts += 1;
    if (switchesDirection()) {
      // The line drops only once the frame has left the UART.
      device_->drain();
      device_->setModemLine(directionLine(), false);
      guardWait(guardRx_);
    }
    echoWindow_ = false;

    if (!attemptOver()) {
      tmTimeoutResposta_->Enabled(true);
      // Received bytes stop the time-out; this bounds a reply that never ends.
      tmLimiteResposta_->Interval(timeout + largestReplyMs);
      tmLimiteResposta_->Enabled(true);
      while (!attemptOver()) context_->context.run_one();
    }
    tmTimeoutResposta_->Enabled(false);
    tmLimiteResposta_->Enabled(false);

    if (lineLost_) break;
    if (attempt_.replied) {
      report_.end = ExchangeReport::End::Reply;
      return;
    }
    report_.end = attempt_.collided   ? ExchangeReport::End::Collision
                  : attempt_.timedOut ? ExchangeReport::End::TimedOut
                                      : ExchangeReport::End::InvalidReply;
  }
  if (lineLost_) {
    report_.end = ExchangeReport::End::LineLost;
    throw *lineLost_;
  }
  if (!device_->isOpen()) {
    report_.end = ExchangeReport::End::LineLost;
    throw DeviceError(errc::LineLost, "the line went away during the command");
  }
  if (writeFailure) throw *writeFailure;
}

void Exchange::received(std::string_view bytes) {
  if (!accepting_) return;  // nothing asked for these
  if (collided_) return;    // the rest of a garbled echo, until our next write
  if (echoLeft_ > 0) {
    const std::size_t n = std::min(echoLeft_, bytes.size());
    const std::size_t at = frame_.size() - echoLeft_;
    if (bytes.substr(0, n) != frame_.substr(at, n)) {
      // Another sender talked over our frame: this attempt's answer, if any,
      // is lost in it. The attempt lasts out its reply time-out, dropping
      // what comes, so that the next one does not start in the middle of
      // the other sender's traffic or of a late answer to this one.
      echoLeft_ = 0;
      collided_ = true;
      report_.collisions += 1;
      decoder_.reset();
      table_.record(clock_, kind_, outcome::Invalid{});
      attempt_.collided = true;
      return;
    }
    echoLeft_ -= n;
    bytes.remove_prefix(n);
    if (echoLeft_ == 0) report_.echoesDropped += 1;
    if (bytes.empty()) return;  // an echo does not stop the reply time-out
  }
  tmTimeoutResposta_->Enabled(false);
  bool notOurs = false;
  const std::size_t invalidBefore = decoder_.invalidFrames();
  decoder_.feed(bytes, [&](const protocol::DecodedFrame& f) {
    if (attempt_.replied) return;
    const bool copyOfOurs = f.raw == frame_;
    if (echoWindow_ && copyOfOurs && !attempt_.echoHeld) {
      // Held, not taken: the attempt goes on, so that a real reply (a record
      // about to be deleted) behind an echo is never missed.
      attempt_.echoHeld = true;
      attempt_.heldFunction = f.function;
      attempt_.heldPayload = f.payload;
      report_.echoesDropped += 1;
      return;
    }
    if (f.address == clock_) {
      // A reply unlike our frame tells whether this line echoes.
      if (echoPossible_ && !copyOfOurs) echoes_ = attempt_.echoHeld ? Echoes::Yes : Echoes::No;
      table_.record(clock_, kind_, outcome::Reply{f.function, f.payload});
      attempt_.replied = true;
      return;
    }
    report_.framesSkipped += 1;
    notOurs = true;
  });
  if (std::size_t invalid = decoder_.invalidFrames() - invalidBefore; invalid > 0) {
    report_.framesSkipped += static_cast<int32_t>(invalid);
    // A frame that came to its end wrong is judged only when nothing else is
    // under way: a candidate still arriving may be the real reply.
    if (!decoder_.inFrame()) notOurs = true;
  }
  if (attempt_.replied || !notOurs) return;
  table_.record(clock_, kind_, outcome::Invalid{});
  // A single attempt waits on for its real reply: ending it here would lose
  // the record the terminal is about to send and then delete.
  if (!singleAttempt_) attempt_.failed = true;
}

void Exchange::lost(const DeviceError& why) {
  if (busy_) lineLost_ = why;
}

void Exchange::timedOut() {
  tmTimeoutResposta_->Enabled(false);
  tmLimiteResposta_->Enabled(false);
  if (!busy_) return;
  if (attempt_.collided) {
    attempt_.failed = true;  // a line failure, already in the table
    return;
  }
  if (attempt_.echoHeld && echoes_ == Echoes::No) {
    // On a line known not to echo, the copy of our frame was the terminal's
    // answer (the deleting collections' "nothing left"); nothing else came
    // for the whole time-out.
    report_.echoesDropped -= 1;
    table_.record(clock_, kind_, outcome::Reply{attempt_.heldFunction, attempt_.heldPayload});
    attempt_.replied = true;
    return;
  }
  attempt_.timedOut = true;
  table_.record(clock_, kind_, outcome::TimedOut{});
}

}  // namespace vorn::link
