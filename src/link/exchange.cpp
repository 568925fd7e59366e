#include "link/exchange.hpp"

#include <atomic>
#include <utility>

#include "protocol/frame.hpp"

namespace vorn::link {

namespace {

int32_t ceilMs(Clock::duration d) {
  return static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Marks come from one count for the whole process, so that no mark is ever
// handed out twice: not by another line, nor by this one after a reopen.
uint64_t Exchange::nextMark() {
  static std::atomic<uint64_t> count{0};
  return ++count;
}

template <typename OnFrame>
void Exchange::feed(std::string_view bytes, OnFrame&& onFrame) {
  // Every frame moves the mark of its clock (of the line, from a clock this
  // line has not talked to); bytes that end in no valid frame, or frames
  // that overlap (a stray start byte wrapping one), move the line's.
  const std::size_t heldBefore = decoder_.held();
  const std::size_t invalidBefore = decoder_.invalidFrames();
  std::size_t framed = 0;
  decoder_.feed(bytes, [&](const protocol::DecodedFrame& f) {
    framed += f.raw.size();
    auto it = clocks_.find(f.address);
    (it == clocks_.end() ? lineMark_ : it->second.mark) = nextMark();
    onFrame(f);
  });
  if (decoder_.invalidFrames() != invalidBefore || framed + decoder_.held() != bytes.size() + heldBefore)
    lineMark_ = nextMark();
}

Exchange::Exchange(std::unique_ptr<SerialDevice> device, std::shared_ptr<platform::ThreadContext> context,
                   OutcomeRecorder& recorder)
    : context_(std::move(context)), device_(std::move(device)), recorder_(recorder), lineMark_(nextMark()) {
  device_->onReceive([this](std::string_view bytes) { received(bytes); });
  device_->onLineLost([this](const DeviceError& why) { lost(why); });
  tmDTR_ = timers::CLiteTimer::create();
  tmDTR_->Interval(0);
  tmDTR_->Timer = [this] { tmDTR_->Enabled(false); };
  tmReply_ = timers::CLiteTimer::create();
  tmReply_->Interval(200);
  tmReply_->Timer = [this] { timedOut(); };
  tmReplyBound_ = timers::CLiteTimer::create();
  tmReplyBound_->Interval(0);
  tmReplyBound_->Timer = [this] { timedOut(); };
  tmQuiet_ = timers::CLiteTimer::create();
  tmQuiet_->Interval(0);
  tmQuiet_->Timer = [this] { tmQuiet_->Enabled(false); };
  tmHold_ = timers::CLiteTimer::create();
  tmHold_->Interval(0);
  tmHold_->Timer = [this] {
    tmHold_->Enabled(false);
    if (busy_ && attempt_.candidateHeld && !attempt_.replied) takeHeld();
  };
}

Exchange::~Exchange() {
  // The device first (it closes the port), then the timers, each of which
  // stops itself.
  device_.reset();
  tmReply_.reset();
  tmReplyBound_.reset();
  tmQuiet_.reset();
  tmHold_.reset();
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

ExchangeKind Exchange::kindOf(const Request& r) { return protocol::exchangeKindOf(r.kind, r.deleting); }

void Exchange::guardWait(int32_t ms) {
  guarding_ = true;
  tmDTR_->Interval(ms);
  tmDTR_->Enabled(true);
  while (tmDTR_->Enabled() && !attempt_.replied && !lineLost_) context_->context.run_one();
  tmDTR_->Enabled(false);
  guarding_ = false;
}

void Exchange::waitQuiet(Clock::time_point until) {
  const auto started = Clock::now();
  if (until <= started) return;
  quietEnded_ = false;
  tmQuiet_->Interval(std::max(1, ceilMs(until - started)));
  tmQuiet_->Enabled(true);
  while (tmQuiet_->Enabled() && !quietEnded_ && !memory(clock_).unanswered.empty() && !attempt_.replied && !lineLost_)
    context_->context.run_one();
  tmQuiet_->Enabled(false);
  finishFrameUnderWay();
  memory(clock_).lateUntil = {};
  memory(clock_).unanswered.clear();  // what has not come by now is lost, not late
  report_.quietWaitMs += ceilMs(Clock::now() - started);
}

void Exchange::finishFrameUnderWay() {
  // A frame under way when the window closes is let finish: what is sent
  // now would meet it on the line.
  const auto bound = Clock::now() + wireTime(protocol::LargestFrame);
  while (decoder_.inFrame() && !attempt_.replied && !lineLost_ && Clock::now() < bound) {
    tmQuiet_->Interval(1);
    tmQuiet_->Enabled(true);
    while (tmQuiet_->Enabled() && decoder_.inFrame() && !attempt_.replied && !lineLost_) context_->context.run_one();
    tmQuiet_->Enabled(false);
  }
}

void Exchange::settle(Clock::time_point until) {
  // The reply taken last was "no record left", which reads the same as an
  // acknowledge, as a copy of one and as the echo of a deleting request:
  // the terminal's own answer, if that was not it, has begun by `until`.
  // Bytes already here are read first; until then, or until a frame of the
  // clock comes (counted late, never taken), nothing goes out, and a frame
  // under way is let finish.
  const auto started = Clock::now();
  context_->context.poll();
  quietEnded_ = false;
  const bool waits = until > Clock::now() || decoder_.inFrame();
  if (until > Clock::now()) {
    tmQuiet_->Interval(std::max(1, ceilMs(until - Clock::now())));
    tmQuiet_->Enabled(true);
    while (tmQuiet_->Enabled() && !quietEnded_ && !attempt_.replied && !lineLost_) context_->context.run_one();
    tmQuiet_->Enabled(false);
  }
  finishFrameUnderWay();
  if (waits) report_.quietWaitMs += ceilMs(Clock::now() - started);
}

int32_t Exchange::awaitQuiet(int32_t clock) {
  if (!device_->isOpen()) throw DeviceError(errc::PortClosed, "the port is not open");
  // Not busy: what arrives is counted for the clock's next report.
  context_->context.poll();
  ClockMemory& m = memory(clock);
  const auto settled = std::exchange(m.settleUntil, {});
  const auto until = std::max(m.lateUntil, settled);
  if (until > Clock::now()) {
    tmQuiet_->Interval(std::max(1, ceilMs(until - Clock::now())));
    tmQuiet_->Enabled(true);
    while (tmQuiet_->Enabled() && device_->isOpen()) context_->context.run_one();
    tmQuiet_->Enabled(false);
  }
  const auto bound = Clock::now() + wireTime(protocol::LargestFrame);
  while (decoder_.inFrame() && device_->isOpen() && Clock::now() < bound) {
    tmQuiet_->Interval(1);
    tmQuiet_->Enabled(true);
    while (tmQuiet_->Enabled() && decoder_.inFrame() && device_->isOpen()) context_->context.run_one();
    tmQuiet_->Enabled(false);
  }
  if (!device_->isOpen()) throw DeviceError(errc::LineLost, "the line went away while waiting for it to be quiet");
  return m.late + m.repeats;
}

uint64_t Exchange::lineMark(int32_t clock) {
  if (device_->isOpen()) context_->context.poll();
  return std::max(lineMark_, memory(clock).mark);
}

void Exchange::noRecordLeftTaken(ClockMemory& m, uint8_t function, bool hasPayload) {
  if (kind_ != protocol::ReplyKind::Collection || hasPayload ||
      protocol::classifyReply(function, kind_) != MensagemNaoTemDados)
    return;
  // The real answer to our last frame starts within the bound learnt for a
  // reply's first byte, counted from the end of that frame.
  const auto written = phase_ == Phase::AfterWrite ? writeEnd_ : m.lastWrite;
  const int32_t bound = estimate_.known() ? estimate_.replyBoundMs(line_, static_cast<int32_t>(frame_.size()))
                                          : estimate_.lateWindowMs(line_);
  m.settleUntil = written + std::chrono::milliseconds(bound);
}

void Exchange::run(const Request& request) {
  const auto started = Clock::now();
  const ExchangeOptions& forKind = perKind_[static_cast<std::size_t>(kindOf(request))];
  ExchangeOptions options = next_.value_or(ExchangeOptions{});
  next_.reset();
  if (!options.attempts) options.attempts = forKind.attempts;
  if (!options.replyTimeoutMs) options.replyTimeoutMs = forKind.replyTimeoutMs;
  if (!options.lateWindowMs) options.lateWindowMs = forKind.lateWindowMs;
  lateWindowSet_ = options.lateWindowMs;
  const int32_t attempts = std::max(1, options.attempts.value_or(request.deleting ? 1 : 3));
  // The commands' own intervals are the floor; what the line is known to
  // take beyond the wire comes on top. A time-out the host set is its own.
  // On a network line nothing has answered yet, the probe at open may have
  // measured only a relay near us: the first contact has room for a slow
  // network (a VPN, a mobile link) until a reply shows what the line takes.
  const bool firstContact = estimate_.samples() == 0 && device_->probedRoundTrip().has_value();
  const int32_t timeout = options.replyTimeoutMs.value_or(
      replyTimeout_ + (estimate_.known() ? ceilMs(estimate_.allowance()) : 0) + (firstContact ? FirstContactMs : 0));

  busy_ = true;
  frame_ = request.frame;
  clock_ = request.clock;
  kind_ = request.kind;
  runHasOneAttempt_ = attempts == 1;
  lineLost_.reset();
  report_ = ExchangeReport{};
  report_.number = ++exchanges_;
  report_.clock = request.clock;
  report_.kind = kindOf(request);
  report_.replyTimeoutMs = timeout;
  {
    ClockMemory& m = memory(clock_);
    report_.lateFrames = std::exchange(m.late, 0);
    report_.repeatsDropped = std::exchange(m.repeats, 0);
  }

  // No timer outlives the command, whichever way it ends, and no byte that
  // arrives after it counts for it.
  struct Cleanup {
    Exchange& x;
    Clock::time_point started;
    ~Cleanup() {
      x.tmReply_->Enabled(false);
      x.tmReplyBound_->Enabled(false);
      x.tmDTR_->Enabled(false);
      x.tmQuiet_->Enabled(false);
      x.tmHold_->Enabled(false);
      x.accepting_ = false;
      x.echoWindow_ = false;
      x.echoPossible_ = false;
      x.echoLeft_ = 0;
      x.collided_ = false;
      x.guarding_ = false;
      x.sameCommand_ = false;
      x.phase_ = Phase::BeforeWrite;
      x.busy_ = false;
      x.report_.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      x.report_.latency = x.latency();
    }
  } cleanup{*this, started};

  // The largest reply on the wire at the line's framing, in ms.
  const auto largestReplyMs =
      static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(wireTime(protocol::LargestFrame)).count());
  tmReply_->Interval(timeout);

  // An earlier command to this clock gave up lately: its reply may still be
  // on its way. Nothing goes out until the line is quiet (or the window
  // closes); what comes meanwhile is counted late, never taken.
  phase_ = Phase::BeforeWrite;
  accepting_ = true;
  attempt_ = Attempt{};
  {
    // A late window the host set for this command is its own.
    const ClockMemory& m = memory(clock_);
    waitQuiet(lateWindowSet_ && m.lateUntil != Clock::time_point{}
                  ? std::min(m.lateUntil, m.gaveUpAt + std::chrono::milliseconds(*lateWindowSet_))
                  : m.lateUntil);
  }
  if (const auto until = std::exchange(memory(clock_).settleUntil, {}); until != Clock::time_point{}) settle(until);
  if (options.unlessQuiet) {
    // What has arrived is judged, not discarded unread with the input
    // below: a frame of the clock now is an answer still on its way.
    context_->context.poll();
    if (!lineLost_ && (report_.lateFrames > 0 || report_.repeatsDropped > 0)) return;
  }

  std::optional<DeviceError> writeFailure;
  for (int32_t n = 1; n <= attempts; ++n) {
    attempt_ = Attempt{};
    phase_ = Phase::BeforeWrite;
    writeFailure.reset();
    if (n > 1 && !device_->isOpen()) break;
    if (lineLost_) break;
    if (switchesDirection()) {
      device_->setModemLine(directionLine(), true);
      sameCommand_ = n > 1;
      guardWait(guardTx_);
      sameCommand_ = false;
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
      // What has come is read first, so that a frame of another clock is
      // counted for it (see lineMark); a frame cut off here marks the line.
      context_->context.poll();
      if (lineLost_) break;
      if (decoder_.inFrame()) lineMark_ = nextMark();
      decoder_.reset();
      device_->discardInput();
    }
    attempt_ = Attempt{};
    echoWindow_ = linkType_ == 1 && !echoSuppression_;
    echoPossible_ = echoWindow_;
    echoLeft_ = echoSuppression_ ? frame_.size() : 0;
    collided_ = false;
    memory(clock_).mark = nextMark();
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
    writeEnd_ = Clock::now();
    memory(clock_).lastWrite = writeEnd_;
    auto& unanswered = memory(clock_).unanswered;
    unanswered.push_back(writeEnd_);
    if (unanswered.size() > 8) unanswered.pop_front();
    phase_ = Phase::AfterWrite;
    report_.attempts += 1;
    if (switchesDirection()) {
      // The line drops only once the frame has left the UART.
      device_->drain();
      device_->setModemLine(directionLine(), false);
      guardWait(guardRx_);
    }
    echoWindow_ = false;

    if (!attemptOver()) {
      // A frame that was not the answer during a guard ends the attempt
      // only now that its own reply has had its wait.
      if (!attempt_.candidateHeld) tmReply_->Enabled(true);
      // Received bytes stop the time-out; this bounds a reply that never ends.
      tmReplyBound_->Interval(timeout + largestReplyMs);
      tmReplyBound_->Enabled(true);
      while (!attemptOver()) context_->context.run_one();
    }
    tmReply_->Enabled(false);
    tmReplyBound_->Enabled(false);
    tmHold_->Enabled(false);

    if (lineLost_) break;
    if (attempt_.replied) {
      // Answered on a further attempt: the earlier attempts' replies, if they
      // were only late, may still come.
      if (n > 1) gaveUp();
      report_.end = ExchangeReport::End::Reply;
      return;
    }
    const bool broken = attempt_.sawInvalid && runHasOneAttempt_;
    report_.end = attempt_.collided              ? ExchangeReport::End::Collision
                  : attempt_.timedOut && !broken ? ExchangeReport::End::TimedOut
                                                 : ExchangeReport::End::InvalidReply;
  }
  // No answer: it may still come, and must find no later command waiting.
  if (report_.attempts > 0) gaveUp();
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

void Exchange::gaveUp() {
  ClockMemory& m = memory(clock_);
  const auto now = Clock::now();
  // Doubled for each command in a row that gave up (to 16 times, 3 s at
  // most), as TCP backs off its time-out: a terminal that is busy, or a line
  // slower than learnt, is not sent frame after frame that it will answer
  // one by one later.
  const auto window = std::min(std::chrono::milliseconds(estimate_.lateWindowMs(line_)) * (1 << std::min(m.giveUps, 4)),
                               std::chrono::milliseconds(3000));
  m.giveUps += 1;
  m.lateUntil = now + window;
  m.gaveUpAt = now;

  m.troubleUntil = now + std::chrono::seconds(30);
}

void Exchange::answered(ClockMemory& m, std::size_t replyBytes) {
  if (m.unanswered.empty()) return;
  // A terminal answers in order: this answers the oldest frame not yet
  // answered, unless that one's answer was lost. With one frame waiting, how
  // long it took is certain.
  const auto now = Clock::now();
  const auto wire = wireTime(frame_.size()) + wireTime(replyBytes);
  auto beyond = [&](Clock::time_point written) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - written - wire);
  };
  if (m.unanswered.size() > 1) {
    // Which frame it answers is told by when it came, where the line's
    // latency is known well enough that only one of them fits: the newest
    // (the older ones' answers were lost: a late one would have come
    // first), or the oldest. Otherwise no sample (as TCP takes none from a
    // segment sent twice), the oldest counted answered; the next certain
    // answer corrects the estimate.
    const auto band = 4 * estimate_.spread() + std::chrono::milliseconds(3);
    auto fits = [&](std::chrono::microseconds b) {
      return estimate_.known() && b + band >= estimate_.smoothed() && b <= estimate_.smoothed() + band;
    };
    const bool newest = fits(beyond(m.unanswered.back())), oldest = fits(beyond(m.unanswered.front()));
    if (newest == oldest) {
      m.unanswered.pop_front();
      return;
    }
    if (newest) m.unanswered.erase(m.unanswered.begin(), m.unanswered.end() - 1);
  }
  estimate_.sample(beyond(m.unanswered.front()));
  m.unanswered.pop_front();
}

void Exchange::take(const protocol::DecodedFrame& f, bool sample) {
  ClockMemory& m = memory(clock_);
  if (sample) {
    m.lastDelay = Clock::now() - (phase_ == Phase::AfterWrite ? writeEnd_ : m.lastWrite);
    answered(m, f.raw.size());
  }
  if (attempt_.candidateHeld) {
    if (attempt_.candidateIsRepeat) {
      // The copy held was one: the terminal answered twice.
      report_.repeatsDropped += 1;
      m.troubleUntil = Clock::now() + std::chrono::seconds(30);
    } else {
      report_.lateFrames += 1;
    }
    attempt_.candidateHeld = false;
  }
  m.lastReply = m.lastSeen = f.raw;
  rememberPayloadReply(m, f.raw, !f.payload.empty());
  noRecordLeftTaken(m, f.function, !f.payload.empty());
  if (phase_ == Phase::AfterWrite && report_.attempts == 1) m.giveUps = 0;
  recorder_.record(clock_, kind_, outcome::Reply{f.function, f.payload});
  attempt_.replied = true;
  tmHold_->Enabled(false);
}

void Exchange::takeHeld() {
  // Nothing better came: the frame held back was the answer after all (a
  // terminal that answers the same twice, a function this kind does not
  // expect, which the table classifies as it always has).
  ClockMemory& m = memory(clock_);
  m.lastReply = m.lastSeen = attempt_.candidateRaw;
  rememberPayloadReply(m, attempt_.candidateRaw, !attempt_.candidatePayload.empty());
  noRecordLeftTaken(m, attempt_.candidateFunction, !attempt_.candidatePayload.empty());
  if (!m.unanswered.empty()) m.unanswered.pop_front();
  recorder_.record(clock_, kind_, outcome::Reply{attempt_.candidateFunction, attempt_.candidatePayload});
  attempt_.candidateHeld = false;
  attempt_.replied = true;
}

void Exchange::rememberPayloadReply(ClockMemory& m, const std::string& raw, bool hasPayload) const {
  if (!hasPayload) return;
  if (kind_ == protocol::ReplyKind::Status) m.lastStatus = raw;
  if (kind_ == protocol::ReplyKind::Collection) m.lastRecord = raw;
}

const std::string* Exchange::copyOfOtherKind(const ClockMemory& m, const protocol::DecodedFrame& f) const {
  // A status and a record share function 0 and are told apart only by the
  // request; a terminal that sends a reply twice can land the copy in a
  // later request's wait. Frames without a payload ("nothing left", the
  // acknowledges) are alike across kinds by nature and stay as they were.
  if (f.payload.empty()) return nullptr;
  const std::string* other = kind_ == protocol::ReplyKind::Status       ? &m.lastRecord
                             : kind_ == protocol::ReplyKind::Collection ? &m.lastStatus
                                                                        : nullptr;
  return other && f.raw == *other ? other : nullptr;
}

void Exchange::idleFrame(const protocol::DecodedFrame& f, bool sample) {
  auto it = clocks_.find(f.address);
  if (it == clocks_.end()) return;
  ClockMemory& m = it->second;
  const auto now = Clock::now();
  if (f.raw == m.lastReply || f.raw == m.lastSeen) {
    m.repeats += 1;
  } else {
    m.late += 1;
    m.lastSeen = f.raw;
    // A late reply still teaches how long this line takes.
    if (sample) answered(m, f.raw.size());
  }
  if (m.unanswered.empty()) m.lateUntil = {};
  m.troubleUntil = now + std::chrono::seconds(30);
}

void Exchange::received(std::string_view bytes) {
  if (!busy_) {
    // Between commands nothing is an answer; frames are counted for their
    // clock's next report, and late ones teach the line's latency.
    feed(bytes, [&](const protocol::DecodedFrame& f) { idleFrame(f); });
    return;
  }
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
      lineMark_ = nextMark();
      decoder_.reset();
      recorder_.record(clock_, kind_, outcome::Invalid{});
      attempt_.collided = true;
      return;
    }
    echoLeft_ -= n;
    bytes.remove_prefix(n);
    if (echoLeft_ == 0) report_.echoesDropped += 1;
    if (bytes.empty()) return;  // an echo does not stop the reply time-out
  }
  if (phase_ == Phase::AfterWrite) tmReply_->Enabled(false);
  bool notOurs = false;
  const std::size_t invalidBefore = decoder_.invalidFrames();
  feed(bytes, [&](const protocol::DecodedFrame& f) {
    if (attempt_.replied) {
      // A frame behind the answer in the same read belongs to no command:
      // the clock's next report counts it (a record behind an echo taken
      // for "no record left" is one the terminal removed). A stray start
      // byte before the answer can wrap it in a longer frame ending with
      // it: the same bytes, not another frame.
      if (!f.raw.ends_with(memory(clock_).lastReply)) idleFrame(f);
      return;
    }
    if (f.address != clock_) {
      // Another clock's frame between its commands: counted for it too
      // (taken for no latency: which of its frames it answers is unsure).
      report_.framesSkipped += 1;
      notOurs = true;
      idleFrame(f, false);
      return;
    }
    ClockMemory& m = memory(clock_);
    const bool repeat = !m.lastSeen.empty() && (f.raw == m.lastReply || f.raw == m.lastSeen);
    if (phase_ == Phase::BeforeWrite) {
      if (!sameCommand_) {
        // Before our frame went out: a late reply to an earlier command, or
        // a copy of one. Counted; the line is quiet once every frame
        // written has had its answer.
        idleFrame(f);
        report_.lateFrames += std::exchange(m.late, 0);
        report_.repeatsDropped += std::exchange(m.repeats, 0);
        quietEnded_ = m.unanswered.empty();
        return;
      }
      // In a further attempt's transmit guard: the answer to the attempt
      // that gave up, unless a copy of a reply to the other kind of request.
      if (copyOfOtherKind(m, f)) {
        report_.repeatsDropped += 1;
        m.troubleUntil = Clock::now() + std::chrono::seconds(30);
        return;
      }
      if (repeat || !protocol::expectsFunction(kind_, f.function)) {
        if (repeat) report_.repeatsDropped += 1;
        else report_.lateFrames += 1;
        quietEnded_ = true;
        return;
      }
      report_.lateFrames += 1;
      take(f, true);
      return;
    }
    if (const std::string* copy = copyOfOtherKind(m, f)) {
      // Never this request's answer, however long nothing else comes.
      report_.repeatsDropped += 1;
      m.troubleUntil = Clock::now() + std::chrono::seconds(30);
      attempt_.copyDropped = *copy;
      return;
    }
    // A stray start wrapping that copy ends with it: the same bytes.
    if (!attempt_.copyDropped.empty() && f.raw.size() > attempt_.copyDropped.size() &&
        f.raw.ends_with(attempt_.copyDropped))
      return;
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
    // A copy of the reply taken last is that reply again unless it comes
    // when a reply to this frame would, on a line that has been clean.
    const auto now = Clock::now();
    bool doubtful = !protocol::expectsFunction(kind_, f.function);
    if (repeat && f.raw != m.lastReply) {
      doubtful = true;  // a frame seen late, again
    } else if (repeat) {
      const auto delay = now - writeEnd_;
      const auto tolerance = 4 * estimate_.spread() + std::chrono::milliseconds(3);
      const auto off = delay > m.lastDelay ? delay - m.lastDelay : m.lastDelay - delay;
      if (now < m.troubleUntil || off > tolerance) doubtful = true;
    }
    if (doubtful) {
      if (attempt_.candidateHeld) {
        if (repeat) {
          report_.repeatsDropped += 1;
          m.troubleUntil = now + std::chrono::seconds(30);
        } else {
          report_.lateFrames += 1;
        }
        return;
      }
      attempt_.candidateHeld = true;
      attempt_.candidateIsRepeat = repeat;
      attempt_.candidateFunction = f.function;
      attempt_.candidatePayload = f.payload;
      attempt_.candidateRaw = f.raw;
      // A repeat is followed soon by the real answer, if one comes; another
      // function may be all there is, and waits out the time-out.
      const int32_t left = report_.replyTimeoutMs - ceilMs(now - writeEnd_);
      tmHold_->Interval(std::max(1, repeat ? lateWindowSet_.value_or(estimate_.lateWindowMs(line_)) : left));
      tmHold_->Enabled(true);
      return;
    }
    // A reply unlike our frame tells whether this line echoes.
    if (echoPossible_ && !copyOfOurs) echoes_ = attempt_.echoHeld ? Echoes::Yes : Echoes::No;
    take(f, true);
  });
  if (std::size_t invalid = decoder_.invalidFrames() - invalidBefore; invalid > 0) {
    report_.framesSkipped += static_cast<int32_t>(invalid);
    // A frame that came to its end wrong is judged only when nothing else is
    // under way: a candidate still arriving may be the real reply.
    if (!decoder_.inFrame()) notOurs = true;
  }
  if (attempt_.replied || !notOurs) return;
  // Before our frame went out nothing can be its answer, nor its failure.
  if (phase_ == Phase::BeforeWrite) return;
  attempt_.sawInvalid = true;
  if (!attempt_.candidateHeld) recorder_.record(clock_, kind_, outcome::Invalid{});
  // A single attempt waits on for its real reply: ending it here would lose
  // the record the terminal is about to send and then delete. In a guard
  // wait, the frame's own reply has not had its wait yet.
  if (!runHasOneAttempt_ && !guarding_ && !attempt_.candidateHeld) attempt_.failed = true;
}

void Exchange::lost(const DeviceError& why) {
  if (busy_) lineLost_ = why;
}

void Exchange::timedOut() {
  tmReply_->Enabled(false);
  tmReplyBound_->Enabled(false);
  if (!busy_) return;
  if (phase_ != Phase::AfterWrite || attempt_.replied) return;
  if (attempt_.collided) {
    attempt_.failed = true;  // a line failure, already in the table
    return;
  }
  if (attempt_.candidateHeld) {
    takeHeld();
    return;
  }
  if (attempt_.echoHeld && echoes_ == Echoes::No) {
    // On a line known not to echo, the copy of our frame was the terminal's
    // answer (the deleting collections' "nothing left"); nothing else came
    // for the whole time-out.
    report_.echoesDropped -= 1;
    recorder_.record(clock_, kind_, outcome::Reply{attempt_.heldFunction, attempt_.heldPayload});
    attempt_.replied = true;
    return;
  }
  attempt_.timedOut = true;
  // A run of one attempt (the deleting collections, unless the host set
  // more) waited on past a broken reply: the entry stays as that reply left it (Aguardando).
  if (!(attempt_.sawInvalid && runHasOneAttempt_)) recorder_.record(clock_, kind_, outcome::TimedOut{});
}

}  // namespace vorn::link
