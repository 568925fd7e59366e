// Fault soak: the library against the simulator over a pseudo-terminal with
// every fault on, thousands of mixed commands across several addresses.
//
// Checks: every command returns within its bound; every record the
// simulator removed with a reply that reached the host whole was reported
// to the host, digit for digit; no corrupted reply is taken except those a
// 7-bit XOR cannot see (counted apart: the protocol's own limit); memory
// stays flat. Usage: vorn_soak [COMMANDS] [SEED]
//
// vorn_soak collect [RECORDS] [SEED]: the two collections under every fault
// at once. Keeping: the records stored equal the terminal's, in order, none
// lost or repeated (a reply damaged where the 7-bit checksum cannot see is
// counted apart, as the protocol's own limit), and the pointer is past them
// all. Deleting: every record removed and not stored has a reported possible
// loss at its place.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <map>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vornsim/simulator.hpp>

#include "component/component_state.hpp"

using namespace std::chrono;

namespace {

long residenteKiB() {
  std::ifstream f("/proc/self/statm");
  long paginas = 0, residentes = 0;
  f >> paginas >> residentes;
  return residentes * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Stored : vorn::RecordSink {
  std::vector<std::string> got;
  void store(int32_t, uint64_t, const std::string& d) override { got.push_back(d); }
};

int soakCollections(int records, uint32_t seed) {
  bool failed = false;
  for (auto mode : {vorn::CollectionMode::Deleting, vorn::CollectionMode::Keeping}) {
    const bool keeping = mode == vorn::CollectionMode::Keeping;
    vornsim::Config cfg;
    cfg.clocks = {4};
    cfg.initialRecords = records;
    auto& f = cfg.faults;
    f.drop = 0.04;
    f.corrupt = 0.03;
    f.split = 0.10;
    f.garbage = 0.05;
    f.otherAddress = 0.03;
    f.stopMidFrame = 0.03;
    f.seed = seed;
    vornsim::Simulator sim(cfg);
    std::string path = sim.openPty();
    sim.start();
    vorn::cVornDll c;
    if (!c.InitComPort(path, 9600, "N", 8, "1")) return 1;
    const auto held = sim.state()["4"]["records"].get<std::vector<std::string>>();
    Stored sink;
    vorn::CollectionOptions o;
    o.retries = 20;
    auto t0 = steady_clock::now();
    auto r = vorn::collect(c, 4, mode, sink, o);
    double seconds = duration<double>(steady_clock::now() - t0).count();
    auto k = sim.counters();
    auto state = sim.state()["4"];
    if (r.end != vorn::CollectionResult::End::Done) {
      std::printf("soak: %s collection ended early: %s\n", keeping ? "keeping" : "deleting", r.message.c_str());
      failed = true;
    }
    if (keeping) {
      std::size_t differ = 0;
      for (std::size_t i = 0; i < std::min(held.size(), sink.got.size()); ++i) differ += held[i] != sink.got[i];
      bool ok = sink.got.size() == held.size() && differ <= k.pastChecksum && state["records"].size() == held.size() &&
                state["pointer"] == held.size();
      std::printf(
          "soak: keeping collection of %d records in %.1f s: %zu stored, %zu differ from the terminal's (%llu "
          "replies damaged past the checksum), %llu read again, %d restores, %d checkpoints, %d exchanges failed; "
          "the terminal still holds %zu, its pointer at %d\n",
          records, seconds, sink.got.size(), differ, static_cast<unsigned long long>(k.pastChecksum),
          static_cast<unsigned long long>(r.reread), r.restores, r.checkpoints, r.failedExchanges,
          state["records"].size(), state["pointer"].get<int>());
      failed |= !ok;
    } else {
      std::map<uint64_t, int> reported;  // possible losses at each place
      for (const auto& p : r.possibleLosses) ++reported[p.index];
      // Walk the removals beside what was stored: a removal that is not the
      // next record stored is a loss, unless the record stored there is that
      // one damaged past the checksum (no later removal matches it).
      const auto removed = sim.removals();
      std::size_t next = 0, lost = 0, unreported = 0, damaged = 0;
      for (std::size_t i = 0; i < removed.size(); ++i) {
        if (next < sink.got.size() && sink.got[next] == removed[i].digits) {
          ++next;
          continue;
        }
        bool later = false;
        for (std::size_t j = i + 1; j < removed.size() && j < i + 64 && !later; ++j)
          later = next < sink.got.size() && sink.got[next] == removed[j].digits;
        if (!later && next < sink.got.size()) {
          ++damaged, ++next;
          continue;
        }
        ++lost;
        if (reported[next]-- <= 0) {
          ++unreported;
          std::printf("soak: record %s removed and lost without a report\n", removed[i].digits.c_str());
        }
      }
      std::printf(
          "soak: deleting collection of %d records in %.1f s: %zu stored (%zu damaged past the checksum, of %llu "
          "such replies), %zu lost to faults, %zu possible losses reported, %zu lost unreported\n",
          records, seconds, sink.got.size(), damaged, static_cast<unsigned long long>(k.pastChecksum), lost,
          r.possibleLosses.size(), unreported);
      failed |= unreported > 0 || next != sink.got.size() || damaged > k.pastChecksum || !state["records"].empty();
    }
    sim.stop();
  }
  if (failed) std::printf("soak: FAILED\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "collect")
    return soakCollections(argc > 2 ? std::atoi(argv[2]) : 2000,
                           argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 20261222);
  const int comandos = argc > 1 ? std::atoi(argv[1]) : 1500;
  const uint32_t semente = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20261222;

  vornsim::Config cfg;
  cfg.clocks = {1, 2, 3, 5};
  cfg.initialRecords = comandos;  // never runs dry
  auto& f = cfg.faults;
  f.drop = 0.04, f.corrupt = 0.03, f.split = 0.10, f.garbage = 0.05, f.otherAddress = 0.03, f.stopMidFrame = 0.03;
  f.seed = semente;
  vornsim::Simulator sim(cfg);
  std::string caminho = sim.openPty();
  sim.start();

  vorn::cVornDll c;
  if (!c.InitComPort(caminho, 9600, "N", 8, "1")) {
    std::fprintf(stderr, "soak: cannot open %s\n", caminho.c_str());
    return 1;
  }
  const int relogios[] = {1, 2, 3, 5};
  std::mt19937 rng(semente ^ 0x5eed);

  long memoriaInicial = 0;
  int acimaDoLimite = 0, entregues = 0, perdidosPorFalha = 0, perdidosComLixo = 0, corrupcaoInvisivel = 0;
  int perdidosIntactos = 0, trocados = 0, ok = 0, semResposta = 0;
  milliseconds maisLongo{0};
  std::size_t remocoesVistas = 0;

  for (int i = 0; i < comandos; ++i) {
    if (i == comandos / 10) memoriaInicial = residenteKiB();
    int r = relogios[rng() % 4];
    int tipo = static_cast<int>(rng() % 20);
    bool eliminando = tipo < 9;
    int tentativas = eliminando ? 1 : 3;
    auto antes = steady_clock::now();
    int32_t intervalo = c.lastExchange().replyTimeoutMs > 0 ? c.lastExchange().replyTimeoutMs : 200;
    switch (tipo) {
      case 0: case 1: case 2: case 3: case 4: case 5: c.baColetaEliminando(r); break;
      case 6: case 7: case 8: c.rtColetaEliminando(r); intervalo = 200; break;
      case 9: case 10: c.baColetaMantendo(r); break;
      case 11: case 12: c.baSolicitaStatus(r); break;
      case 13: c.rtEnviaSinalSonoro(r, vorn::LeituraOK); intervalo = 200; break;
      case 14: c.baIniciaBackUp(r); break;
      case 15: c.rtEnviaMsg(r, "SOAK " + std::to_string(i)); intervalo = 200; break;
      case 16: c.baProgramaAmostragem(r, i % 256); break;
      case 17: c.rtRetiraCartao(r, "0000000000000001"); intervalo = 400; break;
      case 18: c.baAtualizaData(r); break;
      default: c.rtLerTeclado(r, vorn::FinalizadorEnter, vorn::SemMascara, 4); intervalo = 200; break;
    }
    auto levou = duration_cast<milliseconds>(steady_clock::now() - antes);
    maisLongo = std::max(maisLongo, levou);
    // Attempts of the interval plus the wire time of the largest frame, and slack.
    auto limite = milliseconds(tentativas * (intervalo + 327) + 500);
    if (levou > limite) {
      ++acimaDoLimite;
      std::fprintf(stderr, "soak: command %d took %lld ms (bound %lld)\n", i, static_cast<long long>(levou.count()),
                   static_cast<long long>(limite.count()));
    }
    bool respondeu = c.chegaramDadosRelogio(r) == vorn::OK;
    if (std::getenv("VORN_SOAK_VERBOSE")) {
      auto k = sim.counters();
      std::fprintf(stderr, "%d: clock %d kind %d -> %s %s [%lld ms] faults d%llu c%llu s%llu g%llu w%llu m%llu\n", i, r, tipo,
                   respondeu ? "OK" : "no", respondeu ? c.getFuncaoRelogio(r) == vorn::MensagemTemDados ? "data" : "-" : "",
                   static_cast<long long>(levou.count()), static_cast<unsigned long long>(k.dropped),
                   static_cast<unsigned long long>(k.corrupted), static_cast<unsigned long long>(k.splitReplies),
                   static_cast<unsigned long long>(k.withGarbage), static_cast<unsigned long long>(k.fromOtherAddress),
                   static_cast<unsigned long long>(k.cutShort));
    }
    respondeu ? ++ok : ++semResposta;
    std::string dados = respondeu ? c.getDadosRelogio(r) : "";

    if (!eliminando) continue;
    auto remocoes = sim.removals();
    if (remocoes.size() == remocoesVistas) continue;  // nothing was removed (the frame was not understood)
    const auto& rem = remocoes.back();
    remocoesVistas = remocoes.size();
    bool recebido = respondeu && c.getFuncaoRelogio(r) == vorn::MensagemTemDados;
    if (recebido && dados == rem.digits) {
      ++entregues;
    } else if (recebido) {
      // Taken with other digits: only a corruption the checksum cannot see.
      rem.intact ? ++trocados : ++corrupcaoInvisivel;
    } else if (!rem.intact) {
      ++perdidosPorFalha;
    } else if (rem.withGarbage) {
      ++perdidosComLixo;
    } else {
      ++perdidosIntactos;
      std::fprintf(stderr, "soak: command %d: record %s removed with an intact reply was not reported\n", i,
                   rem.digits.c_str());
    }
  }
  long memoriaFinal = residenteKiB();
  auto k = sim.counters();
  std::printf(
      "soak: %d commands (seed %u): %d answered, %d not; longest %lld ms, %d over their bound\n"
      "  faults: %llu dropped, %llu corrupted, %llu split, %llu with garbage, %llu from another address, "
      "%llu stopped mid-frame; %llu replies whole\n"
      "  records removed: %d reported intact, %d lost to a fault on their reply, %d lost behind garbage, "
      "%d taken corrupted past the 7-bit checksum, %d lost with an intact reply, %d swapped\n"
      "  resident memory: %ld KiB after warm-up, %ld KiB at the end\n",
      comandos, semente, ok, semResposta, static_cast<long long>(maisLongo.count()), acimaDoLimite,
      static_cast<unsigned long long>(k.dropped), static_cast<unsigned long long>(k.corrupted),
      static_cast<unsigned long long>(k.splitReplies), static_cast<unsigned long long>(k.withGarbage),
      static_cast<unsigned long long>(k.fromOtherAddress), static_cast<unsigned long long>(k.cutShort),
      static_cast<unsigned long long>(k.replies), entregues, perdidosPorFalha, perdidosComLixo, corrupcaoInvisivel,
      perdidosIntactos, trocados, memoriaInicial, memoriaFinal);
  sim.stop();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine: resident size says
  // nothing about leaks here (LeakSanitizer does).
  const bool memoriaCresceu = false;
  std::printf("  (memory not judged under AddressSanitizer)\n");
#else
  const bool memoriaCresceu = memoriaFinal - memoriaInicial > 2048;
#endif
  bool falhou = acimaDoLimite > 0 || perdidosIntactos > 0 || trocados > 0 || entregues == 0 || memoriaCresceu;
  if (falhou) std::printf("soak: FAILED\n");
  return falhou ? 1 : 0;
}
