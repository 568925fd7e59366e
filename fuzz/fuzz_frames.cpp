// Every command method with arbitrary arguments: either the frame goes out
// well-formed (start, the address byte, checksum, end, a length byte that
// counts its payload, every packed digit BCD, so never FE or F0) and is what
// the component keeps as its current command, or the call fails with a
// numbered run-time error and nothing is sent.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include <vorn/event_loop.hpp>

#include <vorn/cVornDll.hpp>

#include "sync_device.hpp"

namespace {

using namespace vorn;

// Payload bytes that hold packed digits, by command code; the release
// frame's fields depend on its kind and are found in digitosDaLiberacao.
struct Faixa {
  std::size_t de, ate;  // [de, ate) of the payload
};
std::vector<Faixa> bytesDeDigitos(const std::string& q) {
  const auto payload = static_cast<std::size_t>(static_cast<unsigned char>(q[3]));
  switch (static_cast<unsigned char>(q[2])) {
    case 0x00: return {{0, 8}};  // card; then a password (online) or raw bytes (programmed)
    case 0x01: return {{0, 8}};
    case 0x04: return {{0, 60}};
    case 0x05: return {{0, 2}, {4, 7}};  // day, month, time; years 2100.. are not BCD
    case 0x07: return payload == 3 ? std::vector<Faixa>{{1, 3}} : std::vector<Faixa>{};
    case 0x08: return {{1, 17}};
    case 0x09: return {{1, 3}};
    case 0x12: {
      const auto tipo = static_cast<unsigned char>(q[4]);
      if (tipo == 2 && payload >= 4) return {{1, 4}};
      if (tipo == 3 && payload >= 9) return {{1, 9}};
      return {};
    }
    case 0x13: return {{0, 11}};
    case 0x14: return {{0, 3}};
    case 0x16: return {{0, 2}};
    case 0x1E: return {{0, 4}};
    default: return {};
  }
}

void chama(cVornDll& c, FuzzedDataProvider& f, int32_t r) {
  auto i = [&] { return f.ConsumeIntegral<int32_t>(); };
  auto texto = [&] { return f.ConsumeRandomLengthString(40); };
  // A digit field: often of its own length and digits, so that frames with
  // digits go out, else anything.
  auto s = [&](std::size_t n = 16) {
    if (!f.ConsumeBool()) return texto();
    std::string d = f.ConsumeBytesAsString(n);
    for (char& ch : d) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
    return d;
  };
  switch (f.ConsumeIntegralInRange<int>(0, 36)) {
    case 0: c.rtInsereCartao(r, s(), s(6)); break;
    case 1: c.rtRetiraCartao(r, s()); break;
    case 2: c.rtLimpaListaControle(r); break;
    case 3: c.rtAtualizaData(r, DataHora{texto()}); break;
    case 4: c.rtTipoAcionamento(r, static_cast<EnTipoAcinamento>(i())); break;
    case 5: c.rtColetaMantendo(r); break;
    case 6: c.rtColetaEliminando(r); break;
    case 7: c.rtEnviaMsg(r, texto()); break;
    case 8: {
      std::optional<std::string> senha, cartao;
      std::optional<EnDirecao> direcao;
      if (f.ConsumeBool()) senha = s(6);
      if (f.ConsumeBool()) cartao = s();
      if (f.ConsumeBool()) direcao = static_cast<EnDirecao>(i());
      c.rtEnviaLiberacao(r, static_cast<EnTipoLiberacao>(i()), senha, cartao, direcao);
      break;
    }
    case 9: c.rtEnviaSinalSonoro(r, static_cast<EnSinalSonoro>(i())); break;
    case 10: c.rtTipoViolacao(r, static_cast<EnViolacao>(i()), static_cast<EnViolacao>(i())); break;
    case 11:
      c.rtParametros(r, static_cast<EnLibEntradaSaida>(i()), static_cast<EnLibEntradaSaida>(i()),
                     static_cast<EnHabilitar>(i()), static_cast<EnHabilitar>(i()), static_cast<EnPermissoesLocais>(i()),
                     i());
      break;
    case 12: c.rtLerTeclado(r, static_cast<EnFinalizador>(i()), static_cast<EnMascara>(i()), i()); break;
    case 13: c.baInsereCartao(r, s(), static_cast<EnLimite>(i()), i(), i()); break;
    case 14: c.baRetiraCartao(r, s()); break;
    case 15: c.baLimpaProgramacao(r, static_cast<TipoLista>(i())); break;
    case 16: c.baAtualizaFeriados(r); break;
    case 17: c.baAtualizaData(r, DataHora{f.ConsumeFloatingPoint<double>()}); break;
    case 18: c.baProgramaMsg(r, static_cast<EnMensagem>(i()), texto()); break;
    case 19: c.baProgramaAcionamento(r, static_cast<EnTipoAcinamento>(i()), s(4)); break;
    case 20:
      c.baAlteraTurno(r, i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i(), i());
      break;
    case 21: {
      auto t = [&] { return static_cast<EnToqueSirene>(i()); };
      c.baProgramaSirene(r, i(), i(), i(), static_cast<EnTipoSirene>(i()), i(), t(), t(), t(), t(), t(), t(), t());
      break;
    }
    case 22: c.baLimpaBufferColeta(r); break;
    case 23: c.baSalvaPonteiroColeta(r); break;
    case 24: c.baRestauraPonteiroColeta(r); break;
    case 25: c.baColetaEliminando(r); break;
    case 26: c.baColetaMantendo(r); break;
    case 27: c.baAlteraJornada(r, i(), i(), i(), i(), i(), i(), i(), i()); break;
    case 28: c.baInsereCodAlternativo(r, s(6), s()); break;
    case 29: c.baRetiraCodAlternativo(r, s(6)); break;
    case 30: c.baIniciaBackUp(r); break;
    case 31: c.baProgramaContadorAcesso(r, i(), i()); break;
    case 32: c.baProgramaAmostragem(r, i()); break;
    case 33: c.baProgramaHorarioVerao(r, i(), i(), i(), i()); break;
    case 34: c.baSolicitaStatus(r); break;
    case 35: c.IncluiFeriado(i(), i()); break;
    default: c.ResetaFeriados(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider f(data, size);
  static fuzz::SyncDevice* d = nullptr;
  static cVornDll* c = [] {
    auto dispositivo = std::make_unique<fuzz::SyncDevice>();
    d = dispositivo.get();
    return new cVornDll(std::move(dispositivo));
  }();
  d->writes.clear();
  while (f.remaining_bytes() > 0) {
    int32_t r = f.ConsumeBool() ? f.ConsumeIntegralInRange<int32_t>(-2, 165) : f.ConsumeIntegral<int32_t>();
    const std::size_t escritas = d->writes.size();
    try {
      chama(*c, f, r);
    } catch (const RuntimeError& erro) {
      int n = erro.number();
      if (n != 5 && n != 6 && n != 9 && n != 13 && n != 94) std::abort();
      if (d->writes.size() != escritas) std::abort();
      continue;
    }
    for (std::size_t k = escritas; k < d->writes.size(); ++k) {
      const std::string& q = d->writes[k];
      if (q.size() < 6 || static_cast<unsigned char>(q[0]) != 0xFE || static_cast<unsigned char>(q.back()) != 0xF0)
        std::abort();
      if (r < 0 || r > 159 || static_cast<unsigned char>(q[1]) != (r / 10) * 16 + r % 10) std::abort();
      unsigned char x = 0;
      for (std::size_t p = 1; p + 2 < q.size(); ++p) x ^= static_cast<unsigned char>(q[p]);
      if (static_cast<unsigned char>(q[q.size() - 2]) != (x & 0x7F)) std::abort();
      if (q.size() != 6 + static_cast<std::size_t>(static_cast<unsigned char>(q[3]))) std::abort();
      for (const Faixa& faixa : bytesDeDigitos(q))
        for (std::size_t p = 4 + faixa.de; p < 4 + faixa.ate; ++p) {
          const auto b = static_cast<unsigned char>(q[p]);
          if (b >> 4 > 9 || (b & 15) > 9) std::abort();
        }
    }
  }
  // Cancelled timer waits complete through the loop, as between commands.
  EventLoop::current().poll();
  return 0;
}
