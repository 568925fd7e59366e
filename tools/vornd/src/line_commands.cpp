#include "line_commands.hpp"

#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include <vorn/vorn.h>
#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>

#include "commands/command_table.hpp"

namespace vornd {

namespace {

using nlohmann::json;

// The parameter names the library gives each command (its signature list),
// after the clock: one per method parameter, a 7 or an F spread into its
// seven or sixteen names.
struct Param {
  char letter;  // as in the command table: i, s, t, o, n, d (7 and F spread into i)
  std::string name;
};
using Params = std::vector<Param>;

const std::map<std::string, Params>& signatures() {
  static const std::map<std::string, Params> all = [] {
    std::map<std::string, Params> m;
    std::istringstream lines(vorn_signatures());
    std::string line;
    while (std::getline(lines, line)) {
      line = line.substr(0, line.find('\t'));
      std::istringstream words(line);
      std::string method, word;
      words >> method;
      Params ps;
      bool clock = true;
      while (words >> word) {
        const char letter = word[0];
        std::string names = word.substr(2);
        if (clock) {  // Relogio: the terminal
          clock = false;
          continue;
        }
        std::istringstream each(names);
        std::string name;
        while (std::getline(each, name, ',')) ps.push_back({letter == '7' || letter == 'F' ? 'i' : letter, name});
      }
      m[method] = std::move(ps);
    }
    return m;
  }();
  return all;
}

// One argument from the request's JSON, of the method's parameter type.
template <typename T>
struct From;

template <typename T>
requires(std::is_same_v<T, int32_t> || std::is_enum_v<T>) struct From<T> {
  static T get(const json& args, const std::string& name) {
    if (!args.contains(name)) throw CommandRefused(name + ": missing (an integer)");
    const json& v = args[name];
    if (!v.is_number_integer()) throw CommandRefused(name + ": an integer is expected");
    const auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      throw CommandRefused(name + ": out of the 32-bit range");
    return static_cast<T>(static_cast<int32_t>(n));
  }
};

template <>
struct From<std::string> {
  static std::string get(const json& args, const std::string& name) {
    if (!args.contains(name)) throw CommandRefused(name + ": missing (a text)");
    const json& v = args[name];
    if (!v.is_string()) throw CommandRefused(name + ": a text is expected");
    return v.get<std::string>();
  }
};

template <typename T>
struct From<std::optional<T>> {
  static std::optional<T> get(const json& args, const std::string& name) {
    if (!args.contains(name) || args[name].is_null()) return std::nullopt;
    return From<T>::get(args, name);
  }
};

// A date as the library reads text (see DataHora); omitted: the present time.
template <>
struct From<vorn::DataHora> {
  static vorn::DataHora get(const json& args, const std::string& name) {
    const json& v = args[name];
    if (!v.is_string()) throw CommandRefused(name + ": a date text is expected");
    return v.get<std::string>();
  }
};

using Call = void (*)(vorn::cVornDll&, int32_t, const json&, const Params&);

template <auto M>
struct Bind;
template <typename... A, void (vorn::cVornDll::*M)(int32_t, A...)>
struct Bind<M> {
  static void call(vorn::cVornDll& dll, int32_t clock, const json& args, const Params& ps) {
    with(dll, clock, args, ps, std::index_sequence_for<A...>{});
  }
  template <std::size_t... I>
  static void with(vorn::cVornDll& dll, int32_t clock, const json& args, const Params& ps, std::index_sequence<I...>) {
    if (ps.size() != sizeof...(A)) throw CommandRefused("the library's signature list does not fit the method");
    // Each argument in order: the first bad one is the one named.
    std::tuple<std::decay_t<A>...> values{From<std::decay_t<A>>::get(args, ps[I].name)...};
    (dll.*M)(clock, std::get<I>(values)...);
  }
};

struct Binding {
  std::string_view method;
  Call call;
};

#define VORND_COMMAND(m) \
  Binding { #m, &Bind < &vorn::cVornDll::m> ::call }

// Every command a host may send through the collector, by its row in the
// command table.
constexpr std::array bindings{
    VORND_COMMAND(rtInsereCartao),         VORND_COMMAND(rtRetiraCartao),
    VORND_COMMAND(rtLimpaListaControle),   VORND_COMMAND(rtAtualizaData),
    VORND_COMMAND(rtTipoAcionamento),      VORND_COMMAND(rtEnviaMsg),
    VORND_COMMAND(rtEnviaLiberacao),       VORND_COMMAND(rtEnviaSinalSonoro),
    VORND_COMMAND(rtTipoViolacao),         VORND_COMMAND(rtParametros),
    VORND_COMMAND(rtLerTeclado),           VORND_COMMAND(baInsereCartao),
    VORND_COMMAND(baRetiraCartao),         VORND_COMMAND(baLimpaProgramacao),
    VORND_COMMAND(baAtualizaFeriados),     VORND_COMMAND(baAtualizaData),
    VORND_COMMAND(baProgramaMsg),          VORND_COMMAND(baProgramaAcionamento),
    VORND_COMMAND(baAlteraTurno),          VORND_COMMAND(baProgramaSirene),
    VORND_COMMAND(baLimpaBufferColeta),    VORND_COMMAND(baAlteraJornada),
    VORND_COMMAND(baInsereCodAlternativo), VORND_COMMAND(baRetiraCodAlternativo),
    VORND_COMMAND(baIniciaBackUp),         VORND_COMMAND(baProgramaContadorAcesso),
    VORND_COMMAND(baProgramaAmostragem),   VORND_COMMAND(baProgramaHorarioVerao),
    VORND_COMMAND(baSolicitaStatus),
};

// The collector's own: it reads the records and moves the pointer that
// marks what it stored.
// (Loops over the rows here, not find(): GCC's UBSan build takes a
// pointer compared with null as no constant expression.)
constexpr bool collectorsOwn(std::string_view method) {
  for (const auto& c : vorn::commands::table)
    if (c.method == method && c.kind == vorn::commands::Kind::Collection) return true;
  return method == "baSalvaPonteiroColeta" || method == "baRestauraPonteiroColeta";
}

consteval bool everyRowBound() {
  for (const auto& c : vorn::commands::table) {
    int n = 0;
    for (const auto& b : bindings) n += b.method == c.method ? 1 : 0;
    if (n != (collectorsOwn(c.method) ? 0 : 1)) return false;
  }
  for (const auto& b : bindings) {
    bool inTable = false;
    for (const auto& c : vorn::commands::table) inTable = inTable || b.method == c.method;
    if (!inTable) return false;
  }
  return true;
}
static_assert(everyRowBound(), "every command of the table but the collector's own is bound, once");

const Binding* bindingOf(const std::string& method) {
  for (const auto& b : bindings)
    if (b.method == method) return &b;
  return nullptr;
}

// The holidays baAtualizaFeriados sends: "Feriados", a list of {Dia, Mes},
// kept in the instance the way IncluiFeriado keeps them.
void loadHolidays(vorn::cVornDll& dll, const json& args) {
  dll.ResetaFeriados();
  if (!args.contains("Feriados")) return;
  const json& list = args["Feriados"];
  if (!list.is_array()) throw CommandRefused("Feriados: a list of {\"Dia\", \"Mes\"} is expected");
  for (const json& h : list) {
    if (!h.is_object()) throw CommandRefused("Feriados: a list of {\"Dia\", \"Mes\"} is expected");
    dll.IncluiFeriado(From<int32_t>::get(h, "Dia"), From<int32_t>::get(h, "Mes"));
  }
}

// Unknown names are refused: a misspelt optional argument would otherwise
// be left out without a word.
void checkNames(const CommandRequest& r, const Params& ps) {
  if (!r.args.is_object()) throw CommandRefused("args: an object of the method's arguments by name is expected");
  for (const auto& [name, value] : r.args.items()) {
    bool known = r.method == "baAtualizaFeriados" && name == "Feriados";
    for (const auto& p : ps) known = known || p.name == name;
    if (known) continue;
    std::string names;
    for (const auto& p : ps) names += (names.empty() ? "" : ", ") + p.name;
    if (r.method == "baAtualizaFeriados") names += (names.empty() ? "" : ", ") + std::string("Feriados");
    throw CommandRefused(name == "Relogio" ? std::string("Relogio: the terminal is given by the request, not in args")
                                           : r.method + " takes no argument " + name +
                                                 (names.empty() ? " (it takes none)" : " (it takes " + names + ")"));
  }
}

const Binding& resolve(const CommandRequest& r) {
  if (collectorsOwn(r.method))
    throw CommandRefused(r.method + ": the collector reads the records and moves the collection pointer itself");
  const Binding* b = bindingOf(r.method);
  auto sig = signatures().find(r.method);
  if (!b || sig == signatures().end()) throw CommandRefused("no such command: " + r.method);
  checkNames(r, sig->second);
  return *b;
}

// Sends `r` on `dll`: RuntimeError for a value the library cannot encode.
void send(vorn::cVornDll& dll, const CommandRequest& r) {
  const Binding& b = resolve(r);
  if (r.method == "baAtualizaFeriados") loadHolidays(dll, r.args);
  b.call(dll, r.terminal, r.args, signatures().at(r.method));
}

const char* endName(vorn::ExchangeReport::End e) {
  using End = vorn::ExchangeReport::End;
  switch (e) {
    case End::NotSent: return "not_sent";
    case End::Reply: return "reply";
    case End::InvalidReply: return "invalid_reply";
    case End::TimedOut: return "timed_out";
    case End::LineLost: return "line_lost";
    case End::WriteFailed: return "write_failed";
    case End::Collision: return "collision";
  }
  return "unknown";
}

json reportJson(const vorn::ExchangeReport& x) {
  return {{"clock", x.clock},
          {"reply_timeout_ms", x.replyTimeoutMs},
          {"attempts", x.attempts},
          {"frames_skipped", x.framesSkipped},
          {"echoes_dropped", x.echoesDropped},
          {"collisions", x.collisions},
          {"late_frames", x.lateFrames},
          {"repeats_dropped", x.repeatsDropped},
          {"quiet_wait_ms", x.quietWaitMs},
          {"end", endName(x.end)},
          {"elapsed_us", x.elapsed.count()}};
}

// How the command just sent on `dll` ended.
CommandOutcome outcomeOf(vorn::cVornDll& dll, const CommandRequest& r) {
  CommandOutcome o;
  const vorn::ExchangeReport x = dll.lastExchange();
  o.report = reportJson(x);
  if (x.end != vorn::ExchangeReport::End::Reply || dll.chegaramDadosRelogio(r.terminal) != vorn::OK) {
    o.result = "no_answer";
    o.message = x.end == vorn::ExchangeReport::End::TimedOut ? "no reply within " + std::to_string(x.replyTimeoutMs) +
                                                                   " ms, " + std::to_string(x.attempts) + " attempt(s)"
                : x.end == vorn::ExchangeReport::End::Collision ? "another sender on the line"
                                                                : "no valid reply from the terminal";
    return o;
  }
  const vorn::FuncaoRelogio f = dll.getFuncaoRelogio(r.terminal);
  const std::string digits = dll.getDadosRelogio(r.terminal);
  const bool status = r.method == "baSolicitaStatus";
  if (status ? f == vorn::MensagemStatus : f == vorn::MensagemOK) {
    o.result = "answered";
    if (status) o.value = digits;
    return o;
  }
  o.result = "refused";
  o.message = f == vorn::MensagemErro
                  ? "the terminal refused the command"
                  : "the terminal answered with another reply (function " + std::to_string(static_cast<int>(f)) + ")";
  return o;
}

CommandOutcome failed(const std::string& why) { return {"failed", nullptr, why, nullptr}; }

}  // namespace

void checkCommand(const CommandRequest& r) {
  resolve(r);
  if (r.terminal < 0 || r.terminal > 32) throw CommandRefused("terminal " + std::to_string(r.terminal) + ": 0 to 32");
  // The library checks every argument before it sends anything, and only
  // then that the port is open: on an instance of our own, never opened,
  // a bad argument raises its RuntimeError and a good one the closed port's
  // DeviceError, with nothing sent anywhere.
  thread_local vorn::cVornDll probe;
  try {
    send(probe, r);
  } catch (const vorn::DeviceError&) {
    return;
  } catch (const vorn::RuntimeError& e) {
    throw CommandRefused(e.what(), e.number());
  }
}

json redactedArgs(const std::string& method, const json& args) {
  json out = args;
  if (!out.is_object()) return out;
  // A password travels in the frame's secret bytes; the table says which
  // commands carry one, the signatures which argument it is.
  const auto* c = vorn::commands::find(method);
  for (auto& [name, value] : out.items())
    if (name == "Senha" || (c && c->secret.count > 0 && name.find("Senha") != std::string::npos)) value = "***";
  return out;
}

std::future<CommandOutcome> CommandQueue::submit(CommandRequest r) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  submit(std::move(r), [promise](const CommandOutcome& o) { promise->set_value(o); });
  return future;
}

void CommandQueue::submit(CommandRequest r, std::function<void(const CommandOutcome&)> done,
                          std::function<void()> started) {
  enqueue(queued_, std::move(r), std::move(done), std::move(started));
}

void CommandQueue::submitBackground(CommandRequest r, std::function<void(const CommandOutcome&)> done) {
  enqueue(background_, std::move(r), std::move(done), {});
}

void CommandQueue::enqueue(std::deque<Queued>& to, CommandRequest r, std::function<void(const CommandOutcome&)> done,
                           std::function<void()> started) {
  checkCommand(r);
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    if (!closed_.empty() || !down_.empty()) refused = closed_.empty() ? down_ : closed_;
    else to.push_back({std::move(r), std::move(done), std::move(started)});
  }
  if (!refused.empty()) done(failed(refused + ": not sent"));
  else wake();
}

void CommandQueue::setWaker(std::function<void()> waker) {
  std::lock_guard lock(wakeMutex_);
  waker_ = std::move(waker);
}

void CommandQueue::wake() {
  std::lock_guard lock(wakeMutex_);
  if (waker_) waker_();
}

void CommandQueue::setDown(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    down_ = why;
  }
  if (!why.empty()) failPending(why);
}

bool CommandQueue::pending() const {
  std::lock_guard lock(mutex_);
  return !queued_.empty() || !background_.empty();
}

void CommandQueue::runPending(vorn::cVornDll& dll, std::size_t most, const std::atomic<bool>* stop) {
  std::size_t background = 0;
  {
    std::lock_guard lock(mutex_);
    background = background_.size();
  }
  for (std::size_t ran = 0; ran < most && !(stop && *stop); ++ran) {
    Queued q;
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty()) {
        q = std::move(queued_.front());
        queued_.pop_front();
      } else if (background > 0 && !background_.empty()) {
        --background;
        q = std::move(background_.front());
        background_.pop_front();
      } else {
        return;
      }
    }
    CommandOutcome o;
    if (q.started) q.started();
    // An online command leaves its own reply time-out in force (400 ms
    // after a card, 2000 ms after clearing the list): the line's own status
    // polls and deleting reads after it must keep theirs.
    struct KeepTimeout {
      vorn::cVornDll& dll;
      const int32_t ms;
      ~KeepTimeout() { dll.setReplyTimeoutInForce(ms); }
    } keep{dll, dll.replyTimeoutInForce()};
    try {
      send(dll, q.request);
      o = outcomeOf(dll, q.request);
    } catch (const vorn::DeviceError& e) {
      // The line failed under the command: it and every one after it end
      // here, and the worker reopens the line.
      o = failed(std::string("the line failed: ") + e.what());
      o.report = reportJson(dll.lastExchange());
      q.done(o);
      failPending(std::string("the line failed: ") + e.what());
      throw;
    } catch (const std::exception& e) {
      o = failed(e.what());
    }
    q.done(o);
  }
}

void CommandQueue::failPending(const std::string& why) {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queued_);
    for (auto& q : background_) dropped.push_back(std::move(q));
    background_.clear();
  }
  for (auto& q : dropped) q.done(failed(why + ": not sent"));
}

void CommandQueue::close(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    closed_ = why.empty() ? "closed" : why;
  }
  failPending(why);
}

void LineCommands::add(const std::shared_ptr<CommandQueue>& q) {
  std::lock_guard lock(mutex_);
  lines_[q->line()] = q;
}

void LineCommands::remove(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.erase(line);
}

std::shared_ptr<CommandQueue> LineCommands::line(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(name);
  return it == lines_.end() ? nullptr : it->second;
}

}  // namespace vornd
