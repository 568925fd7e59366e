/*
 * Ties the public component to its per-instance state: a serial exchange, a clock table and the
 * thread that owns them. A command passes through State::run, which checks thread and line before
 * it starts the exchange; the outcome is recorded in the clock table, where the getters read it
 * later. The getters and option setters make the same thread check first, so an instance cannot be
 * shared between threads.
 */
#include <vorn/cVornDll.hpp>

#include "component/component_state.hpp"
#include "protocol/errors.hpp"

namespace vorn {

// The exchange receives the clock table as its outcome recorder, so results land in the entries
// the getters read.
cVornDll::State::State(std::unique_ptr<SerialDevice> device) : exchange(std::move(device), context, clocks) {}

void cVornDll::State::checkThread() const {
  if (std::this_thread::get_id() != owner)
    throw RuntimeError(errc::WrongThread,
                       "this cVornDll belongs to the thread that created it; create one instance per thread");
}

// Both checks come before any change, so a refused call leaves the stored frame and the time-out
// as they were. As the thread check has passed, a busy line here means a nested call on the owning
// thread.
void cVornDll::State::run(const commands::Command& command, std::string bytes, int32_t clock) {
  checkThread();
  if (exchange.busy())
    throw RuntimeError(errc::CommandInProgress,
                       "a command on this line is still waiting for its reply; start the next one after it returns");
  frame = std::move(bytes);
  // A row marked TimeoutInForce keeps the earlier value. Any other row replaces it for later
  // commands too.
  if (command.timeoutMs != commands::TimeoutInForce) exchange.setReplyTimeout(command.timeoutMs);
  exchange.run({frame, clock, command.kind, command.deleting()});
}

cVornDll::cVornDll() : cVornDll(makeSystemSerialDevice()) {}

cVornDll::cVornDll(std::unique_ptr<SerialDevice> device) {
  if (!device) throw Error(errc::InvalidArgument, "invalid argument: cVornDll needs a serial device");
  d_ = std::make_unique<State>(std::move(device));
}

// Defined here, where State is a complete type, because unique_ptr needs that to delete it.
cVornDll::~cVornDll() = default;

EnResposta cVornDll::chegaramDadosRelogio(int32_t Relogio) {
  d_->checkThread();
  return static_cast<EnResposta>(d_->clocks.at(Relogio).answer);
}

// Reading resets the answer but not the data: a second call returns the same text, while
// chegaramDadosRelogio already reports Aguardando. peekData reads without this reset.
std::string cVornDll::getDadosRelogio(int32_t Relogio) {
  d_->checkThread();
  auto& e = d_->clocks.at(Relogio);
  std::string data = e.data;
  e.answer = Aguardando;
  return data;
}

std::string cVornDll::peekData(int32_t Relogio) const {
  d_->checkThread();
  return d_->clocks.at(Relogio).data;
}

FuncaoRelogio cVornDll::getFuncaoRelogio(int32_t Relogio) {
  d_->checkThread();
  return static_cast<FuncaoRelogio>(d_->clocks.at(Relogio).function);
}

namespace {
// Unset options are skipped. The late window may be 0, unlike the other two: 0 and 60000 pass, -1
// and 60001 are refused.
void checkOptions(const ExchangeOptions& options) {
  auto check = [](const std::optional<int32_t>& v, const char* what) {
    if (v && *v < 1) protocol::invalidArgument(std::string(what) + " must be 1 or more");
  };
  check(options.attempts, "attempts");
  check(options.replyTimeoutMs, "reply time-out");
  if (options.lateWindowMs && (*options.lateWindowMs < 0 || *options.lateWindowMs > 60000))
    protocol::invalidArgument("late window must be 0 to 60000 ms");
}
}  // namespace

void cVornDll::setExchangeOptions(ExchangeKind kind, const ExchangeOptions& options) {
  d_->checkThread();
  checkOptions(options);
  if (static_cast<int32_t>(kind) < 0 || static_cast<int32_t>(kind) > 3)
    protocol::invalidArgument("unknown exchange kind " + std::to_string(static_cast<int32_t>(kind)));
  d_->exchange.setOptions(kind, options);
}

void cVornDll::setNextExchangeOptions(const ExchangeOptions& options) {
  d_->checkThread();
  checkOptions(options);
  d_->exchange.setNextOptions(options);
}

ExchangeReport cVornDll::lastExchange() const {
  d_->checkThread();
  return d_->exchange.report();
}

LineLatency cVornDll::lineLatency() const {
  d_->checkThread();
  return d_->exchange.latency();
}

// The lookup is made only for its range error. A bad address is thus reported even while the line
// is busy.
link::Exchange& cVornDll::State::idleLine(int32_t Relogio) {
  checkThread();
  (void)clocks.at(Relogio);
  if (exchange.busy())
    throw RuntimeError(errc::CommandInProgress,
                       "a command on this line is still waiting for its reply; ask again after it returns");
  return exchange;
}

int32_t cVornDll::awaitQuiet(int32_t Relogio) { return d_->idleLine(Relogio).awaitQuiet(Relogio); }

uint64_t cVornDll::lineMark(int32_t Relogio) { return d_->idleLine(Relogio).lineMark(Relogio); }

int32_t cVornDll::replyTimeoutInForce() const {
  d_->checkThread();
  return d_->exchange.replyTimeout();
}

// Holds until the next setter call or a command whose row has its own time-out.
void cVornDll::setReplyTimeoutInForce(int32_t ms) {
  d_->checkThread();
  if (ms < 1) protocol::invalidArgument("reply time-out must be 1 or more");
  d_->exchange.setReplyTimeout(ms);
}

}  // namespace vorn
