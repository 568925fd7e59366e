// The pure code: reply reception throughput and frame building, with heap
// allocations counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "commands/frames.hpp"
#include "protocol/datetime.hpp"
#include "protocol/frame.hpp"
#include "protocol/reply_decoder.hpp"
#include "support/wire.hpp"

// The global allocation functions are replaced, as a pair, to count heap
// allocations; GCC then sees malloc and free meet at inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Measures the frame code without any line or device. The reception benchmarks build a noisy
// stream with replies planted in it, before timing starts, then feed it piece by piece to a
// ReplyDecoder and report throughput and replies found. The frame benchmarks call one builder
// repeatedly and divide the growth of this counter by the iterations. The counter is raised by the
// replaced operator new for the whole process, so only differences between two readings mean
// anything.
std::atomic<long> allocations{0};
}  // namespace

// Array new is counted too, since its default form calls this one. A request for zero bytes
// becomes one byte, because malloc(0) may return null, which would be taken here for exhausted
// memory.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorn;

// Garbage with a valid reply for clock 5 every 4 KiB or so, cut into pieces
// of 1 to 64 bytes.
std::vector<std::string> randomPieces(std::size_t bytes) {
  // The fixed seed gives the same stream and the same cuts on every run, which keeps results
  // comparable.
  std::mt19937 rng(42);
  std::string stream;
  stream.reserve(bytes);
  const std::string reply("\xFE\x05\x00\x04\x12\x34\x56\x78\x09\xF0", 10);
  while (stream.size() < bytes) {
    // One chance in 4096 at each step: a 1 MiB stream gets roughly 256 replies.
    if (rng() % 4096 == 0) stream += reply;
    else stream += static_cast<char>(rng() % 256);
  }
  std::vector<std::string> r;
  for (std::size_t i = 0; i < stream.size();) {
    std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - i);
    r.push_back(stream.substr(i, n));
    i += n;
  }
  return r;
}

// The argument is the stream size in MiB, turned into bytes by the shift. The decoder is not reset
// between passes, so bytes pending at the end of one pass run on into the next. The handler counts
// by address alone, so noise that happens to form a valid frame for 5 counts as well.
void BM_Reception(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  auto input = randomPieces(bytes);
  protocol::ReplyDecoder decoder;
  long valid = 0;
  const protocol::ReplyDecoder::FrameHandler count = [&](const protocol::DecodedFrame& f) {
    if (f.address == 5) ++valid;
  };
  for (auto _ : state) {
    for (const auto& p : input) decoder.feed(p, count);
  }
  benchmark::DoNotOptimize(valid);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["valid_replies"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Reception)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// --- Reply decoder ---------------------------------------------------------
// 1 MiB streams of one kind of noise, with a reply put in every 4 KiB or so,
// fed in pieces of 1 to 64 bytes (or one byte at a time).

enum class Noise { Garbage, AllStarts, StartEnd, BogusLengths };

// The length is explicit because of the zero byte inside. Four header bytes, four of payload, the
// XOR and F0 make 10; the XOR is 05 ^ 00 ^ 04 ^ 12 ^ 34 ^ 56 ^ 78 = 09.
const std::string decoderReply("\xFE\x05\x00\x04\x12\x34\x56\x78\x09\xF0", 10);

// Would a candidate started in the noise before `at` complete valid inside the
// reply about to be put there? Then, by the decoding rules, it rightly hides
// the reply, and the stream is not a fair count of replies found.
bool hidesReply(const std::string& s, std::size_t noiseFrom, std::size_t at) {
  // A frame has at most 4 + 255 + 2 = 261 bytes, its length being a single byte, so a candidate
  // begun earlier cannot reach the reply. Starting no earlier than noiseFrom keeps the previous
  // reply out of the window.
  const std::size_t from = std::max(noiseFrom, at >= 261 ? at - 261 : 0);
  const std::string window = s.substr(from, at - from) + decoderReply;
  for (std::size_t start = 0; start < at - from; ++start) {
    // An FE followed directly by another FE is not taken as the start of a candidate. Reading one
    // byte ahead stays in bounds because the reply is appended to the window.
    if (static_cast<uint8_t>(window[start + 1]) == 0xFE) continue;
    const auto size = vorn::wire::frameAt(window, start);
    if (size && start + *size > at - from) return true;  // ends inside the reply
  }
  return false;
}

struct DecoderInput {
  std::string stream;
  // One byte per length, so longestPiece must not exceed 255.
  std::vector<uint8_t> pieces;  // lengths, in order
  long replies = 0;
};

// Builds the stream and its cuts from a fixed seed, so each kind of noise is the same on every
// run. The lengths in pieces add up to the size of the stream.
DecoderInput decoderInput(Noise noise, std::size_t longestPiece) {
  std::mt19937 rng(42);
  DecoderInput in;
  std::string& s = in.stream;
  const std::size_t bytes = std::size_t{1} << 20;
  s.reserve(bytes + 64);
  std::size_t noiseFrom = 0;
  while (s.size() < bytes) {
    if (s.size() >= 8 && rng() % 4096 == 0) {
      // Rerolls the last noise byte until no candidate hides the reply, giving up after 256 tries.
      // New values stay below F0, so they bring in neither a start nor an end byte. Right after a
      // reply there is no noise to search, hidesReply returns false, and the reply's own last byte
      // is left alone.
      for (int tries = 0; hidesReply(s, noiseFrom, s.size()) && tries < 256; ++tries)
        s.back() = static_cast<char>(rng() % 0xF0);
      s += decoderReply;
      noiseFrom = s.size();
      ++in.replies;
      continue;
    }
    switch (noise) {
      case Noise::Garbage: s += static_cast<char>(rng() % 256); break;
      case Noise::AllStarts: s += '\xFE'; break;
      // Alternates FE and F0; after a planted reply, which ends in F0, it resumes with FE.
      case Noise::StartEnd: s += s.empty() || s.back() != '\xFE' ? '\xFE' : '\xF0'; break;
      case Noise::BogusLengths:
        // Headers whose random lengths keep up to ~65 candidates open at once.
        s += '\xFE';
        // Below 0x33, so this byte is never another FE. Each header takes 4 bytes and the longest
        // frame 261, hence the 65 or so open at once.
        s += static_cast<char>(rng() % 0x33);
        s += static_cast<char>(rng() % 256);
        s += static_cast<char>(rng() % 256);
        break;
    }
  }
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % longestPiece, s.size() - i);
    in.pieces.push_back(static_cast<uint8_t>(n));
    i += n;
  }
  return in;
}

// Feeds views into one stream, so no bytes are copied for the decoder's input. Only frames
// identical to the planted reply are counted; a share of 1 means that as many were found as were
// planted.
void BM_Decoder(benchmark::State& state, Noise noise, std::size_t longestPiece) {
  const DecoderInput in = decoderInput(noise, longestPiece);
  protocol::ReplyDecoder d;
  long found = 0;
  const protocol::ReplyDecoder::FrameHandler count = [&](const protocol::DecodedFrame& f) {
    if (f.raw == decoderReply) ++found;
  };
  for (auto _ : state) {
    // Drops what the previous pass left unfinished, so every pass starts alike and finds the same
    // replies.
    d.reset();
    const char* at = in.stream.data();
    for (uint8_t n : in.pieces) {
      d.feed(std::string_view(at, n), count);
      at += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.stream.size()));
  state.counters["replies_found_share"] =
      static_cast<double>(found) / static_cast<double>(in.replies * static_cast<long>(state.iterations()));
}
// The last argument is the longest piece in bytes; with 1, every feed call carries a single byte.
BENCHMARK_CAPTURE(BM_Decoder, garbage, Noise::Garbage, 64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, all_starts, Noise::AllStarts, 64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, start_end, Noise::StartEnd, 64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, bogus_lengths, Noise::BogusLengths, 64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, garbage_1_byte_pieces, Noise::Garbage, 1)->Unit(benchmark::kMillisecond);

// Times build and reports its average number of heap allocations. The string is destroyed in each
// round, so no capacity carries over, and a result that fits the string's internal buffer costs no
// allocation of its own.
template <class F>
void frame(benchmark::State& state, F build) {
  long before = allocations.load();
  for (auto _ : state) {
    std::string q = build();
    benchmark::DoNotOptimize(q);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

using namespace commands;
// The shared arguments are built once, before any benchmark runs, so their own construction is not
// counted.
std::array<std::pair<int32_t, int32_t>, 31> holidays{};
const std::string card = "1234567890123456";
const std::string text = "BOM DIA         ";

BENCHMARK_CAPTURE(frame, bareFrame, [] { return protocol::bareFrame(5, 31); });
BENCHMARK_CAPTURE(frame, rtInsereCartaoFrame, [] { return rtInsereCartaoFrame(1, card, "123456"); });
BENCHMARK_CAPTURE(frame, cardRemovalFrame, [] { return cardRemovalFrame(1, card); });
BENCHMARK_CAPTURE(frame, rtTipoAcionamentoFrame, [] { return rtTipoAcionamentoFrame(1, 8); });
BENCHMARK_CAPTURE(frame, rtEnviaLiberacaoFrame, [] { return rtEnviaLiberacaoFrame(1, 3, "", card, 2); });
BENCHMARK_CAPTURE(frame, rtEnviaSinalSonoroFrame, [] { return rtEnviaSinalSonoroFrame(2, 3); });
BENCHMARK_CAPTURE(frame, rtTipoViolacaoFrame, [] { return rtTipoViolacaoFrame(0, 1, 3); });
BENCHMARK_CAPTURE(frame, rtParametrosFrame, [] { return rtParametrosFrame(3, {2, 0, 1, 0, 0, 1, 16}); });
BENCHMARK_CAPTURE(frame, rtEnviaMsgFrame, [] { return rtEnviaMsgFrame(1, text); });
BENCHMARK_CAPTURE(frame, rtLerTecladoFrame, [] { return rtLerTecladoFrame(4, 1, 2, 6); });
BENCHMARK_CAPTURE(frame, dateFrame, [] {
  // A fixed local time, 2008-02-29 17:05:09, so neither the clock nor the time zone affects the
  // frame.
  return commands::dateFrame(1, DataHora{std::chrono::local_seconds{std::chrono::seconds{1204304709}}});
});
BENCHMARK_CAPTURE(frame, baInsereCartaoFrame, [] { return baInsereCartaoFrame(1, card, 9, 2, 5); });
BENCHMARK_CAPTURE(frame, baLimpaProgramacaoFrame, [] { return baLimpaProgramacaoFrame(2, 3); });
BENCHMARK_CAPTURE(frame, baAtualizaFeriadosFrame, [] { return baAtualizaFeriadosFrame(1, holidays); });
BENCHMARK_CAPTURE(frame, baProgramaMsgFrame, [] { return baProgramaMsgFrame(1, 99, text); });
BENCHMARK_CAPTURE(frame, baProgramaAcionamentoFrame, [] { return baProgramaAcionamentoFrame(2, 10, "0030"); });
BENCHMARK_CAPTURE(frame, baAlteraTurnoFrame, [] {
  return baAlteraTurnoFrame(1, 3, {8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0});
});
BENCHMARK_CAPTURE(frame, baProgramaSireneFrame, [] {
  return baProgramaSireneFrame(1, 1, 12, 0, 1, 10, {0, 0, 0, 0, 0, 1, 1});
});
BENCHMARK_CAPTURE(frame, baAlteraJornadaFrame, [] { return baAlteraJornadaFrame(1, 2, {1, 1, 1, 1, 1, 2, 0}); });
BENCHMARK_CAPTURE(frame, baInsereCodAlternativoFrame, [] { return baInsereCodAlternativoFrame(1, "123456", card); });
BENCHMARK_CAPTURE(frame, baRetiraCodAlternativoFrame, [] { return baRetiraCodAlternativoFrame(7, "123456"); });
BENCHMARK_CAPTURE(frame, baProgramaContadorAcessoFrame, [] { return baProgramaContadorAcessoFrame(1, 0, 5); });
BENCHMARK_CAPTURE(frame, baProgramaAmostragemFrame, [] { return baProgramaAmostragemFrame(0, 5); });
BENCHMARK_CAPTURE(frame, baProgramaHorarioVeraoFrame, [] { return baProgramaHorarioVeraoFrame(1, 15, 10, 20, 2); });

}  // namespace

// Stands outside the unnamed namespace because it defines main, which runs the benchmarks
// registered above.
BENCHMARK_MAIN();
