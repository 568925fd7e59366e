// Every command method with arbitrary arguments: either the frame goes out
// well-formed (start, the address byte, checksum, end, a length byte that
// counts its payload, every packed digit BCD, so never FE or F0) and is what
// the component keeps as its current command, or the call fails with a
// numbered run-time error and nothing is sent.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <vorn/event_loop.hpp>

#include <vorn/cVornDll.hpp>

#include "commands/command_table.hpp"
#include "support/wire.hpp"
#include "sync_device.hpp"

namespace {

using namespace vorn;

// Payload bytes that hold packed digits, by command code; the release
// frame's fields depend on its kind, read from its first byte.
struct Span {
  std::size_t from, to;  // [from, to) of the payload
};
std::vector<Span> digitBytes(const std::string& q) {
  const auto payload = static_cast<std::size_t>(static_cast<unsigned char>(q[3]));
  switch (static_cast<unsigned char>(q[2])) {
    case 0x00: return {{0, 8}};  // card; then a password (online) or raw bytes (programmed)
    case 0x01: return {{0, 8}};
    case 0x04: return {{0, 60}};
    case 0x05: return {{0, 2}, {4, 7}};  // day, month, time; years 2100.. are not BCD
    case 0x07: return payload == 3 ? std::vector<Span>{{1, 3}} : std::vector<Span>{};
    case 0x08: return {{1, 17}};
    case 0x09: return {{1, 3}};
    case 0x12: {
      const auto kind = static_cast<unsigned char>(q[4]);
      if (kind == 2 && payload >= 4) return {{1, 4}};
      if (kind == 3 && payload >= 9) return {{1, 9}};
      return {};
    }
    case 0x13: return {{0, 11}};
    case 0x14: return {{0, 3}};
    case 0x16: return {{0, 2}};
    case 0x1E: return {{0, 4}};
    default: return {};
  }
}

// Arbitrary arguments for one command method.
struct Generator {
  FuzzedDataProvider& f;
  // Mostly a small number (hours, days, kinds, counts are), so that most
  // calls get past their checks and send a frame, else anything.
  int32_t i() {
    return f.ConsumeIntegralInRange<int>(0, 7) != 0 ? f.ConsumeIntegralInRange<int32_t>(-1, 60)
                                                    : f.ConsumeIntegral<int32_t>();
  }
  // A date: mostly in the years the terminals keep (2000 to 2099), as days
  // since 30 December 1899 with the time of day as the fraction, else anything.
  double date() {
    return f.ConsumeBool() ? f.ConsumeFloatingPointInRange<double>(36526.0, 73050.0) : f.ConsumeFloatingPoint<double>();
  }
  std::string text() { return f.ConsumeRandomLengthString(40); }
  // A digit field: often of its own length and digits, so that frames with
  // digits go out, else anything.
  std::string s(std::size_t n = 16) {
    if (!f.ConsumeBool()) return text();
    std::string d = f.ConsumeBytesAsString(n);
    for (char& ch : d) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
    return d;
  }
};

using Call = std::function<void(cVornDll&, Generator&, int32_t)>;

// One call per row of the command table, by the row's method.
const std::map<std::string_view, Call>& calls() {
  static const std::map<std::string_view, Call> all = {
      {"rtInsereCartao", [](cVornDll& c, Generator& g, int32_t r) { c.rtInsereCartao(r, g.s(), g.s(6)); }},
      {"rtRetiraCartao", [](cVornDll& c, Generator& g, int32_t r) { c.rtRetiraCartao(r, g.s()); }},
      {"rtLimpaListaControle", [](cVornDll& c, Generator&, int32_t r) { c.rtLimpaListaControle(r); }},
      {"rtAtualizaData", [](cVornDll& c, Generator& g, int32_t r) { c.rtAtualizaData(r, DataHora{g.text()}); }},
      {"rtTipoAcionamento",
       [](cVornDll& c, Generator& g, int32_t r) { c.rtTipoAcionamento(r, static_cast<EnTipoAcionamento>(g.i())); }},
      {"rtColetaMantendo", [](cVornDll& c, Generator&, int32_t r) { c.rtColetaMantendo(r); }},
      {"rtColetaEliminando", [](cVornDll& c, Generator&, int32_t r) { c.rtColetaEliminando(r); }},
      {"rtEnviaMsg", [](cVornDll& c, Generator& g, int32_t r) { c.rtEnviaMsg(r, g.text()); }},
      {"rtEnviaLiberacao",
       [](cVornDll& c, Generator& g, int32_t r) {
         std::optional<std::string> password, card;
         std::optional<EnDirecao> direction;
         if (g.f.ConsumeBool()) password = g.s(6);
         if (g.f.ConsumeBool()) card = g.s();
         if (g.f.ConsumeBool()) direction = static_cast<EnDirecao>(g.i());
         c.rtEnviaLiberacao(r, static_cast<EnTipoLiberacao>(g.i()), password, card, direction);
       }},
      {"rtEnviaSinalSonoro",
       [](cVornDll& c, Generator& g, int32_t r) { c.rtEnviaSinalSonoro(r, static_cast<EnSinalSonoro>(g.i())); }},
      {"rtTipoViolacao",
       [](cVornDll& c, Generator& g, int32_t r) {
         c.rtTipoViolacao(r, static_cast<EnViolacao>(g.i()), static_cast<EnViolacao>(g.i()));
       }},
      {"rtParametros",
       [](cVornDll& c, Generator& g, int32_t r) {
         c.rtParametros(r, static_cast<EnLibEntradaSaida>(g.i()), static_cast<EnLibEntradaSaida>(g.i()),
                        static_cast<EnHabilitar>(g.i()), static_cast<EnHabilitar>(g.i()),
                        static_cast<EnPermissoesLocais>(g.i()), g.i());
       }},
      {"rtLerTeclado",
       [](cVornDll& c, Generator& g, int32_t r) {
         c.rtLerTeclado(r, static_cast<EnFinalizador>(g.i()), static_cast<EnMascara>(g.i()), g.i());
       }},
      {"baInsereCartao", [](cVornDll& c, Generator& g,
                            int32_t r) { c.baInsereCartao(r, g.s(), static_cast<EnLimite>(g.i()), g.i(), g.i()); }},
      {"baRetiraCartao", [](cVornDll& c, Generator& g, int32_t r) { c.baRetiraCartao(r, g.s()); }},
      {"baLimpaProgramacao",
       [](cVornDll& c, Generator& g, int32_t r) { c.baLimpaProgramacao(r, static_cast<TipoLista>(g.i())); }},
      {"baAtualizaFeriados", [](cVornDll& c, Generator&, int32_t r) { c.baAtualizaFeriados(r); }},
      {"baAtualizaData", [](cVornDll& c, Generator& g, int32_t r) { c.baAtualizaData(r, DataHora{g.date()}); }},
      {"baProgramaMsg",
       [](cVornDll& c, Generator& g, int32_t r) { c.baProgramaMsg(r, static_cast<EnMensagem>(g.i()), g.text()); }},
      {"baProgramaAcionamento",
       [](cVornDll& c, Generator& g, int32_t r) {
         c.baProgramaAcionamento(r, static_cast<EnTipoAcionamento>(g.i()), g.s(4));
       }},
      {"baAlteraTurno",
       [](cVornDll& c, Generator& g, int32_t r) {
         std::array<int32_t, 17> v;
         for (auto& x : v) x = g.i();
         c.baAlteraTurno(r, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
                         v[14], v[15], v[16]);
       }},
      {"baProgramaSirene",
       [](cVornDll& c, Generator& g, int32_t r) {
         std::array<int32_t, 4> v;
         for (auto& x : v) x = g.i();
         std::array<EnToqueSirene, 7> t;
         for (auto& x : t) x = static_cast<EnToqueSirene>(g.i());
         c.baProgramaSirene(r, v[0], v[1], v[2], static_cast<EnTipoSirene>(v[3]), g.i(), t[0], t[1], t[2], t[3], t[4],
                            t[5], t[6]);
       }},
      {"baLimpaBufferColeta", [](cVornDll& c, Generator&, int32_t r) { c.baLimpaBufferColeta(r); }},
      {"baSalvaPonteiroColeta", [](cVornDll& c, Generator&, int32_t r) { c.baSalvaPonteiroColeta(r); }},
      {"baRestauraPonteiroColeta", [](cVornDll& c, Generator&, int32_t r) { c.baRestauraPonteiroColeta(r); }},
      {"baColetaEliminando", [](cVornDll& c, Generator&, int32_t r) { c.baColetaEliminando(r); }},
      {"baColetaMantendo", [](cVornDll& c, Generator&, int32_t r) { c.baColetaMantendo(r); }},
      {"baAlteraJornada",
       [](cVornDll& c, Generator& g, int32_t r) {
         std::array<int32_t, 8> v;
         for (auto& x : v) x = g.i();
         c.baAlteraJornada(r, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
       }},
      {"baInsereCodAlternativo",
       [](cVornDll& c, Generator& g, int32_t r) { c.baInsereCodAlternativo(r, g.s(6), g.s()); }},
      {"baRetiraCodAlternativo", [](cVornDll& c, Generator& g, int32_t r) { c.baRetiraCodAlternativo(r, g.s(6)); }},
      {"baIniciaBackUp", [](cVornDll& c, Generator&, int32_t r) { c.baIniciaBackUp(r); }},
      {"baProgramaContadorAcesso",
       [](cVornDll& c, Generator& g, int32_t r) { c.baProgramaContadorAcesso(r, g.i(), g.i()); }},
      {"baProgramaAmostragem", [](cVornDll& c, Generator& g, int32_t r) { c.baProgramaAmostragem(r, g.i()); }},
      {"baProgramaHorarioVerao",
       [](cVornDll& c, Generator& g, int32_t r) {
         std::array<int32_t, 4> v;
         for (auto& x : v) x = g.i();
         c.baProgramaHorarioVerao(r, v[0], v[1], v[2], v[3]);
       }},
      {"baSolicitaStatus", [](cVornDll& c, Generator&, int32_t r) { c.baSolicitaStatus(r); }},
  };
  return all;
}

// Calls a command of the table, or one of the holiday-list methods; the row
// called, if any.
const commands::Command* callOne(cVornDll& c, FuzzedDataProvider& f, int32_t r) {
  Generator g{f};
  const auto n = f.ConsumeIntegralInRange<std::size_t>(0, commands::table.size() + 1);
  if (n == commands::table.size()) {
    c.IncluiFeriado(g.i(), g.i());
    return nullptr;
  }
  if (n > commands::table.size()) {
    c.ResetaFeriados();
    return nullptr;
  }
  calls().at(commands::table[n].method)(c, g, r);
  return &commands::table[n];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider f(data, size);
  static fuzz::SyncDevice* d = nullptr;
  static cVornDll* c = [] {
    auto device = std::make_unique<fuzz::SyncDevice>();
    d = device.get();
    auto* line = new cVornDll(std::move(device));
    // An address of 100 and up gets another address's reply, so each attempt
    // waits out its time-out, and the next command would wait for a quiet
    // line: 1 ms and no late window keep every input fast.
    for (auto kind :
         {ExchangeKind::Status, ExchangeKind::Collection, ExchangeKind::DeletingCollection, ExchangeKind::Command})
      line->setExchangeOptions(kind, {std::nullopt, 1, 0});
    return line;
  }();
  // Every row of the table has its call.
  static const bool complete = [] {
    for (const auto& k : commands::table)
      if (!calls().contains(k.method)) std::abort();
    return true;
  }();
  (void)complete;
  d->writes.clear();
  while (f.remaining_bytes() > 0) {
    int32_t r = f.ConsumeBool() ? f.ConsumeIntegralInRange<int32_t>(-2, 165) : f.ConsumeIntegral<int32_t>();
    const std::size_t writesBefore = d->writes.size();
    const commands::Command* row = nullptr;
    try {
      row = callOne(*c, f, r);
    } catch (const RuntimeError& error) {
      int n = error.number();
      if (n != 5 && n != 6 && n != 9 && n != 13 && n != 94) std::abort();
      if (d->writes.size() != writesBefore) std::abort();
      continue;
    }
    // At least one frame and no more than the row's attempts, each with the row's code.
    if (row &&
        (d->writes.size() == writesBefore || d->writes.size() > writesBefore + static_cast<std::size_t>(row->attempts)))
      std::abort();
    for (std::size_t k = writesBefore; k < d->writes.size(); ++k) {
      const std::string& q = d->writes[k];
      if (row && q.size() > 2 && static_cast<unsigned char>(q[2]) != row->code) std::abort();
      // Start, length byte, checksum and end byte, the whole write one frame.
      if (wire::frameAt(q, 0) != q.size()) std::abort();
      if (r < 0 || r > 159 || static_cast<unsigned char>(q[1]) != wire::bcdAddress(r)) std::abort();
      for (const Span& span : digitBytes(q))
        for (std::size_t p = 4 + span.from; p < 4 + span.to; ++p) {
          const auto b = static_cast<unsigned char>(q[p]);
          if (b >> 4 > 9 || (b & 15) > 9) std::abort();
        }
    }
  }
  // Cancelled timer waits complete through the loop, as between commands.
  EventLoop::current().poll();
  return 0;
}
