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
// lost or repeated, and the pointer is past them all. A reply damaged where
// the 7-bit checksum cannot see is counted apart, as the protocol's own
// limit: stored, it differs from the terminal's record by the top bit of one
// byte, and when a reading again after a lost reply finds it out the run
// stops as the buffer having changed; the soak then collects on, resuming
// from the terminal's saved pointer as a host would, and only the records
// stored past that pointer may be handed over again. Deleting: every record removed is
// stored (in order, or out of it when its reply came late) or counted in the
// reported possible losses. The faults include late replies and copies of
// the reply before.
//
// vorn_soak collect-slow [RECORDS] [SEED]: the same, with the simulator
// served over TCP behind a proxy adding 150 ms each way (20 ms of jitter):
// a device server reached over a VPN or a mobile link.
//
// vorn_soak collect-rounds [ROUNDS] [SEED]: keeping collections round after
// round as a collector service runs them, each run leaving its closing save
// to the next (deferClosingSave), new punches and now and then a status
// request to the terminal between rounds, every fault on but flipped bits
// (some pass the 7-bit checksum). After every round that says Done, every record the
// terminal holds has been stored; at the end, the records stored (each
// once) are the terminal's, in order.

#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <map>
#include <set>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vornsim/simulator.hpp>

#include "component/component_state.hpp"
#include "listen.hpp"
#include "platform/serial_settings.hpp"
#include "protocol/frame.hpp"
#include "support/latency_proxy.hpp"

using namespace std::chrono;

namespace {

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, residentPages = 0;
  f >> pages >> residentPages;
  return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// Records as a host with a unique key on the digits keeps them: a record
// handed over again is counted, not stored twice.
struct Stored : vorn::RecordSink {
  std::vector<std::string> got;
  std::set<std::string> seen;
  uint64_t again = 0;
  void store(int32_t, uint64_t, const std::string& d) override {
    if (seen.insert(d).second) got.push_back(d);
    else ++again;
  }
};

// Whether `stored` is `real` with the top bit of one byte flipped, which the
// 7-bit checksum cannot see: one high digit (each byte is two) off by 8.
bool blindCopyOf(const std::string& stored, const std::string& real) {
  if (stored.size() != real.size()) return false;
  int differ = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == real[i]) continue;
    if (i % 2 != 0 || ((stored[i] - '0') ^ (real[i] - '0')) != 8) return false;
    ++differ;
  }
  return differ == 1;
}

int soakCollections(int records, uint32_t seed, bool slowLink) {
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
    // Replies that come after the time-out, and copies of the reply before:
    // the host meets them as answers to later requests.
    f.lateReply = 0.02;
    f.previousReply = 0.02;
    f.seed = seed;
    cfg.paced = slowLink;  // at the wire's speed, as a device server's serial side is
    vornsim::Simulator sim(cfg);
    std::string path = sim.openPty();
    sim.start();
    std::unique_ptr<vornsim::TcpListener> server;
    std::unique_ptr<vorn::test::LatencyProxy> proxy;
    if (slowLink) {
      server = std::make_unique<vornsim::TcpListener>("tcp:0", path);
      vorn::test::LatencyProxy::Options p;
      const std::string url = server->url();
      p.targetPort = std::stoi(url.substr(url.rfind(':') + 1));
      p.delay = milliseconds(150);
      p.jitter = milliseconds(20);
      p.seed = seed;
      proxy = std::make_unique<vorn::test::LatencyProxy>(p);
      path = proxy->url();
    }
    vorn::cVornDll c;
    if (!c.InitComPort(path, 9600, "N", 8, "1")) {
      std::fprintf(stderr, "soak: cannot open %s: %s\n", path.c_str(), c.lastOpenError().message.c_str());
      return 1;
    }
    const auto held = sim.state()["4"]["records"].get<std::vector<std::string>>();
    Stored sink;
    vorn::CollectionOptions o;
    o.retries = 20;
    auto t0 = steady_clock::now();
    auto r = vorn::collect(c, 4, mode, sink, o);
    // Totals over the runs of a keeping collection that went on after a stop.
    uint64_t reread = r.reread;
    int restores = r.restores, checkpoints = r.checkpoints, failedExchanges = r.failedExchanges;
    // Keeping: a stored copy damaged past the checksum, found out by a
    // reading again, stops the run; collect on from the terminal's pointer.
    int blindStops = 0;
    bool againAllowed = true;
    while (keeping && r.end == vorn::CollectionResult::End::BufferChanged) {
      // The stored copy the run names: one that differs from the
      // terminal's record by a top bit.
      bool blind = false;
      for (std::size_t k = 0; k < std::min(sink.got.size(), held.size()) && !blind; ++k)
        blind = sink.got[k] != held[k] && blindCopyOf(sink.got[k], held[k]) &&
                r.message.ends_with("stored as " + sink.got[k]);
      if (!blind || blindStops >= 20) break;
      ++blindStops;
      const uint64_t before = sink.again;
      // The next run resumes from the pointer the terminal saved last.
      const auto pointer = sim.state()["4"]["saved_pointer"].get<std::size_t>();
      r = vorn::collect(c, 4, mode, sink, o);
      reread += r.reread, restores += r.restores, checkpoints += r.checkpoints, failedExchanges += r.failedExchanges;
      againAllowed = againAllowed && sink.again - before <= sink.got.size() - std::min(pointer, sink.got.size());
    }
    double seconds = duration<double>(steady_clock::now() - t0).count();
    auto k = sim.counters();
    auto state = sim.state()["4"];
    if (r.end != vorn::CollectionResult::End::Done) {
      std::printf("soak: %s collection ended early: %s\n", keeping ? "keeping" : "deleting", r.message.c_str());
      failed = true;
    }
    if (keeping) {
      // A copy damaged past the checksum that a later run, resuming from the
      // saved pointer, read again right: both are stored, the right one after
      // the records the stopped run had stored past it. Judged as the right
      // one in the damaged one's place.
      std::map<std::string, std::string> rightOf;  // damaged copy -> the record read again right
      for (const auto& g : sink.got)
        for (const auto& h : held)
          if (blindCopyOf(g, h) && sink.seen.count(h)) rightOf[g] = h;
      std::set<std::string> readAgainRight;
      for (const auto& [damaged, right] : rightOf) readAgainRight.insert(right);
      std::vector<std::string> got;
      for (const auto& g : sink.got) {
        if (readAgainRight.count(g)) continue;
        auto it = rightOf.find(g);
        got.push_back(it == rightOf.end() ? g : it->second);
      }
      const std::size_t damagedAndReplaced = rightOf.size();
      std::size_t differ = damagedAndReplaced, unexplained = 0;
      for (std::size_t i = 0; i < std::min(held.size(), got.size()); ++i) {
        differ += held[i] != got[i];
        unexplained += held[i] != got[i] && !blindCopyOf(got[i], held[i]);
      }
      bool ok = got.size() == held.size() && differ <= k.pastChecksum && unexplained == 0 && againAllowed &&
                (blindStops > 0 || sink.again == 0) && state["records"].size() == held.size() &&
                state["pointer"] == held.size();
      std::printf(
          "soak: keeping collection of %d records in %.1f s: %zu stored, %zu differ from the terminal's by a top "
          "bit (%llu replies damaged past the checksum; %zu otherwise), %d runs stopped by one of them, %llu "
          "handed over again after such a stop, %llu read again, %d restores, %d checkpoints, %d exchanges "
          "failed; the terminal still holds %zu, its pointer at %d\n",
          records, seconds, got.size(), differ - unexplained, static_cast<unsigned long long>(k.pastChecksum),
          unexplained, blindStops, static_cast<unsigned long long>(sink.again), static_cast<unsigned long long>(reread),
          restores, checkpoints, failedExchanges, state["records"].size(), state["pointer"].get<int>());
      failed |= !ok;
    } else {
      // Each removal is stored (a late reply may bring it out of order), or
      // stored as a copy damaged past the checksum, or lost; the losses are
      // no more than the possible losses reported.
      const auto removed = sim.removals();
      std::set<std::string> stored(sink.got.begin(), sink.got.end()), removedDigits;
      std::size_t lost = 0, unreported = 0, damaged = 0, next = 0;
      for (const auto& rem : removed) {
        removedDigits.insert(rem.digits);
        if (stored.count(rem.digits)) continue;
        bool blind = std::any_of(sink.got.begin(), sink.got.end(),
                                 [&](const std::string& g) { return blindCopyOf(g, rem.digits); });
        blind ? ++damaged : ++lost;
      }
      if (lost > r.possibleLosses.size()) {
        unreported = lost - r.possibleLosses.size();
        std::printf("soak: %zu records removed and lost without a report\n", unreported);
      }
      // Nothing stored that the terminal did not remove (or a damaged copy of one).
      for (const auto& g : sink.got) {
        bool known = removedDigits.count(g) || std::any_of(removed.begin(), removed.end(),
                                                           [&](const auto& rem) { return blindCopyOf(g, rem.digits); });
        next += known;
      }
      std::printf(
          "soak: deleting collection of %d records in %.1f s: %zu stored (%zu damaged past the checksum, of %llu "
          "such replies), %zu lost to faults, %zu possible losses reported, %zu lost unreported\n",
          records, seconds, sink.got.size(), damaged, static_cast<unsigned long long>(k.pastChecksum), lost,
          r.possibleLosses.size(), unreported);
      failed |= unreported > 0 || next != sink.got.size() || damaged > k.pastChecksum || sink.again > 0 ||
                !state["records"].empty();
    }
    sim.stop();
  }
  if (failed) std::printf("soak: FAILED\n");
  return failed ? 1 : 0;
}

int soakRounds(int rounds, uint32_t seed) {
  vornsim::Config cfg;
  cfg.clocks = {4};
  cfg.initialRecords = 3;
  auto& f = cfg.faults;
  f.drop = 0.04, f.split = 0.10, f.garbage = 0.05, f.otherAddress = 0.03, f.stopMidFrame = 0.03;
  f.lateReply = 0.02, f.previousReply = 0.02;
  // No flipped bits: some pass the 7-bit checksum, which the keeping soak
  // counts apart; here a record stored is the terminal's, digit for digit.
  // Garbage and frames cut short still damage the line.
  f.seed = seed;
  vornsim::Simulator sim(cfg);
  const std::string path = sim.openPty();
  sim.start();
  vorn::cVornDll c;
  if (!c.InitComPort(path, 9600, "N", 8, "1")) {
    std::fprintf(stderr, "soak: cannot open %s\n", path.c_str());
    return 1;
  }
  std::mt19937 rng(seed ^ 0x20d5);
  Stored sink;
  vorn::CollectionOptions o;
  o.retries = 20;
  o.deferClosingSave = true;
  int done = 0, saved = 0, falseDone = 0, statusAsked = 0;
  uint64_t card = 1000;
  const auto t0 = steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const bool last = round == rounds - 1;
    if (last) sim.setFaults({});
    for (int n = static_cast<int>(rng() % 4); n > 0 && !last; --n) sim.appendRecord(4, std::to_string(++card), 0);
    if (rng() % 5 == 0) {
      c.baSolicitaStatus(4);  // a collector's status poll before the records
      ++statusAsked;
    }
    const auto held = sim.state()["4"]["records"].get<std::vector<std::string>>();
    auto r = vorn::collect(c, 4, vorn::CollectionMode::Keeping, sink, o);
    saved += r.checkpoints;
    o.saveDue = r.saveDue;
    if (r.end != vorn::CollectionResult::End::Done) continue;
    ++done;
    if (sink.got != held) {
      ++falseDone;
      std::printf("soak: round %d said Done with %zu of the terminal's %zu records stored as they are\n", round,
                  sink.got.size(), held.size());
    }
  }
  const double seconds = duration<double>(steady_clock::now() - t0).count();
  const auto state = sim.state()["4"];
  const auto held = state["records"].get<std::vector<std::string>>();
  const bool ok = falseDone == 0 && sink.got == held && state["pointer"] == held.size() && done > rounds / 2;
  std::printf(
      "soak: %d keeping rounds in %.1f s with the save left to the next run: %d said Done, %d of them falsely; %zu "
      "records stored of the terminal's %zu (%s), %llu handed over again, %d pointer saves, %d status requests "
      "between rounds\n",
      rounds, seconds, done, falseDone, sink.got.size(), held.size(),
      sink.got == held ? "the same, in order" : "NOT the same", static_cast<unsigned long long>(sink.again), saved,
      statusAsked);
  sim.stop();
  if (!ok) std::printf("soak: FAILED\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "collect-rounds")
    return soakRounds(argc > 2 ? std::atoi(argv[2]) : 300,
                      argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 20261226);
  if (argc > 1 && (std::string(argv[1]) == "collect" || std::string(argv[1]) == "collect-slow"))
    return soakCollections(argc > 2 ? std::atoi(argv[2]) : 2000,
                           argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 20261222,
                           std::string(argv[1]) == "collect-slow");
  const int commandCount = argc > 1 ? std::atoi(argv[1]) : 1500;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20261222;

  vornsim::Config cfg;
  cfg.clocks = {1, 2, 3, 5};
  cfg.initialRecords = commandCount;  // never runs dry
  auto& f = cfg.faults;
  f.drop = 0.04, f.corrupt = 0.03, f.split = 0.10, f.garbage = 0.05, f.otherAddress = 0.03, f.stopMidFrame = 0.03;
  f.seed = seed;
  vornsim::Simulator sim(cfg);
  std::string path = sim.openPty();
  sim.start();

  vorn::cVornDll c;
  if (!c.InitComPort(path, 9600, "N", 8, "1")) {
    std::fprintf(stderr, "soak: cannot open %s\n", path.c_str());
    return 1;
  }
  // What a reply still arriving may take past the interval: 272 ms.
  const auto largestFrame = ceil<milliseconds>(vorn::platform::wireTime({.baud = 9600}, vorn::protocol::LargestFrame));
  const int clocks[] = {1, 2, 3, 5};
  std::mt19937 rng(seed ^ 0x5eed);

  long memoryAtStart = 0;
  int overBound = 0, delivered = 0, lostToFaults = 0, lostWithGarbage = 0, unseenCorruption = 0;
  int lostIntact = 0, swapped = 0, ok = 0, unanswered = 0;
  milliseconds longest{0};
  std::size_t removalsSeen = 0;

  for (int i = 0; i < commandCount; ++i) {
    if (i == commandCount / 10) memoryAtStart = residentKiB();
    int r = clocks[rng() % 4];
    int kind = static_cast<int>(rng() % 20);
    bool deleting = kind < 9;
    int attempts = deleting ? 1 : 3;
    auto before = steady_clock::now();
    int32_t interval = c.lastExchange().replyTimeoutMs > 0 ? c.lastExchange().replyTimeoutMs : 200;
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: c.baColetaEliminando(r); break;
      case 6:
      case 7:
      case 8:
        c.rtColetaEliminando(r);
        interval = 200;
        break;
      case 9:
      case 10: c.baColetaMantendo(r); break;
      case 11:
      case 12: c.baSolicitaStatus(r); break;
      case 13:
        c.rtEnviaSinalSonoro(r, vorn::LeituraOK);
        interval = 200;
        break;
      case 14: c.baIniciaBackUp(r); break;
      case 15:
        c.rtEnviaMsg(r, "SOAK " + std::to_string(i));
        interval = 200;
        break;
      case 16: c.baProgramaAmostragem(r, i % 256); break;
      case 17:
        c.rtRetiraCartao(r, "0000000000000001");
        interval = 400;
        break;
      case 18: c.baAtualizaData(r); break;
      default:
        c.rtLerTeclado(r, vorn::FinalizadorEnter, vorn::SemMascara, 4);
        interval = 200;
        break;
    }
    auto took = duration_cast<milliseconds>(steady_clock::now() - before);
    longest = std::max(longest, took);
    // Attempts of the interval plus the wire time of the largest frame, and slack.
    auto bound = milliseconds(attempts * interval + 500) + attempts * largestFrame;
    if (took > bound) {
      ++overBound;
      std::fprintf(stderr, "soak: command %d took %lld ms (bound %lld)\n", i, static_cast<long long>(took.count()),
                   static_cast<long long>(bound.count()));
    }
    bool answered = c.chegaramDadosRelogio(r) == vorn::OK;
    if (std::getenv("VORN_SOAK_VERBOSE")) {
      auto k = sim.counters();
      std::fprintf(stderr, "%d: clock %d kind %d -> %s %s [%lld ms] faults d%llu c%llu s%llu g%llu w%llu m%llu\n", i, r,
                   kind, answered ? "OK" : "no",
                   answered ? c.getFuncaoRelogio(r) == vorn::MensagemTemDados ? "data" : "-" : "",
                   static_cast<long long>(took.count()), static_cast<unsigned long long>(k.dropped),
                   static_cast<unsigned long long>(k.corrupted), static_cast<unsigned long long>(k.splitReplies),
                   static_cast<unsigned long long>(k.withGarbage), static_cast<unsigned long long>(k.fromOtherAddress),
                   static_cast<unsigned long long>(k.cutShort));
    }
    answered ? ++ok : ++unanswered;
    std::string data = answered ? c.getDadosRelogio(r) : "";

    if (!deleting) continue;
    auto removalsNow = sim.removals();
    if (removalsNow.size() == removalsSeen) continue;  // nothing was removed (the frame was not understood)
    const auto& rem = removalsNow.back();
    removalsSeen = removalsNow.size();
    bool received = answered && c.getFuncaoRelogio(r) == vorn::MensagemTemDados;
    if (received && data == rem.digits) {
      ++delivered;
    } else if (received) {
      // Taken with other digits: only a corruption the checksum cannot see.
      rem.intact ? ++swapped : ++unseenCorruption;
    } else if (!rem.intact) {
      ++lostToFaults;
    } else if (rem.withGarbage) {
      ++lostWithGarbage;
    } else {
      ++lostIntact;
      std::fprintf(stderr, "soak: command %d: record %s removed with an intact reply was not reported\n", i,
                   rem.digits.c_str());
    }
  }
  long memoryAtEnd = residentKiB();
  auto k = sim.counters();
  std::printf(
      "soak: %d commands (seed %u): %d answered, %d not; longest %lld ms, %d over their bound\n"
      "  faults: %llu dropped, %llu corrupted, %llu split, %llu with garbage, %llu from another address, "
      "%llu stopped mid-frame; %llu replies whole\n"
      "  records removed: %d reported intact, %d lost to a fault on their reply, %d lost behind garbage, "
      "%d taken corrupted past the 7-bit checksum, %d lost with an intact reply, %d swapped\n"
      "  resident memory: %ld KiB after warm-up, %ld KiB at the end\n",
      commandCount, seed, ok, unanswered, static_cast<long long>(longest.count()), overBound,
      static_cast<unsigned long long>(k.dropped), static_cast<unsigned long long>(k.corrupted),
      static_cast<unsigned long long>(k.splitReplies), static_cast<unsigned long long>(k.withGarbage),
      static_cast<unsigned long long>(k.fromOtherAddress), static_cast<unsigned long long>(k.cutShort),
      static_cast<unsigned long long>(k.replies), delivered, lostToFaults, lostWithGarbage, unseenCorruption,
      lostIntact, swapped, memoryAtStart, memoryAtEnd);
  sim.stop();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine: resident size says
  // nothing about leaks here (LeakSanitizer does).
  const bool memoryGrew = false;
  std::printf("  (memory not judged under AddressSanitizer)\n");
#else
  const bool memoryGrew = memoryAtEnd - memoryAtStart > 2048;
#endif
  bool failed = overBound > 0 || lostIntact > 0 || swapped > 0 || delivered == 0 || memoryGrew;
  if (failed) std::printf("soak: FAILED\n");
  return failed ? 1 : 0;
}
