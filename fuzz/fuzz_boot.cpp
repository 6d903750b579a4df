// Boots mutated payloads on the bench: each case is a real kernel's stream
// with one mutation, linked into its own image by mkimage and booted to its end
// under the memory guard and an instruction budget. Every case must end in the
// good transcript and the hand-off, the properties halt or the data-error halt,
// with the guard silent; the only images the tools may refuse are streams
// shorter than their 13-byte header. The reference model of the decode
// (lzma_model) decides which: a hand-off exactly when it succeeds, with the
// kernel region equal to its output; the data-error halt exactly when it fails
// (or the size is 0 or beyond the link address), with the region as it left it
// or short of its last symbol.
//
//   fuzz_boot [--count N] [--seed S] [--jobs J] [--start I] [--kernel FILE] [--no-guard]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/lzma_header.h"
#include "support/boot_run.h"
#include "support/image_builder.h"
#include "support/lzma_host.h"
#include "support/lzma_model.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kNotice = "Fuzz case";
constexpr uint64_t kBudget = 4'000'000'000ull;
constexpr uint32_t kHeader = lzma_header::kSize;
constexpr uint8_t kFill = 0x5A;  // RAM before the monitor places the image
constexpr uint32_t kKernelLimit = test_data::kMaxKernelSize;

enum Kind {
  BitFlips, HeaderFlip, HeaderSize, CutHeader, CutFirst, CutMiddle, CutLast,
  Insert, Delete, ZeroTail, OnesTail, RandomStream, KindCount
};
const char* const kKindNames[KindCount] = {
    "bit flips",      "header bit flip", "header size",  "cut in header",  "cut, first bytes", "cut, middle",
    "cut, last bytes", "inserted bytes", "deleted bytes", "zeroed tail",   "all-ones tail",    "random stream"};

enum Outcome { HandOff, PropsHalt, DataHalt, Refused, Violation, Overrun, Mismatch, Other, OutcomeCount };
const char* const kOutcomeNames[OutcomeCount] = {"hand-off", "props halt", "data halt", "refused",
                                                 "guard",    "budget",     "model",     "other"};

size_t pick(std::mt19937_64& g, size_t lo, size_t hi) {  // [lo, hi]
  return lo + size_t(g() % (hi - lo + 1));
}

// One mutation of `base` (a good stream); the kind comes from the index, the
// rest from a generator seeded by seed and index.
Bytes mutate(const Bytes& base, Kind kind, std::mt19937_64& g) {
  Bytes s = base;
  const size_t n = s.size();
  switch (kind) {
    case BitFlips:
      for (size_t k = pick(g, 1, 4); k--;) s[pick(g, 0, n - 1)] ^= uint8_t(1u << pick(g, 0, 7));
      break;
    case HeaderFlip:
      s[pick(g, 0, kHeader - 1)] ^= uint8_t(1u << pick(g, 0, 7));
      break;
    case HeaderSize: {
      const uint32_t real = lzma_header::read(base)->size_low();
      const uint32_t choices[] = {0, 1, real - 1, real + 1, real * 2, kKernelLimit, kKernelLimit + 1, 0xFFFFFFFF,
                                  uint32_t(pick(g, 1, kKernelLimit)), uint32_t(g())};
      const uint32_t v = choices[pick(g, 0, std::size(choices) - 1)];
      for (int i = 0; i < 4; i++) s[5 + i] = uint8_t(v >> (8 * i));
      if (pick(g, 0, 3) == 0)  // high half too, or "not stored"
        for (int i = 4; i < 8; i++) s[5 + i] = pick(g, 0, 1) ? 0xFF : uint8_t(g());
      break;
    }
    case CutHeader: s.resize(pick(g, 0, kHeader - 1)); break;
    case CutFirst: s.resize(pick(g, kHeader, kHeader + 64)); break;
    case CutMiddle: s.resize(pick(g, kHeader + 65, n - 65)); break;
    case CutLast: s.resize(pick(g, n - 64, n - 1)); break;
    case Insert: {
      const size_t at = pick(g, kHeader, n);
      Bytes add(pick(g, 1, 16));
      for (auto& b : add) b = uint8_t(g());
      s.insert(s.begin() + long(at), add.begin(), add.end());
      break;
    }
    case Delete: {
      const size_t at = pick(g, kHeader, n - 1);
      s.erase(s.begin() + long(at), s.begin() + long(std::min(n, at + pick(g, 1, 16))));
      break;
    }
    case ZeroTail:
    case OnesTail:
      std::fill(s.begin() + long(pick(g, kHeader, n - 1)), s.end(), kind == ZeroTail ? 0x00 : 0xFF);
      break;
    case RandomStream: {
      // A header the loader accepts: the good one, or other properties and a size up to 1 MiB.
      if (pick(g, 0, 1)) {
        s[0] = uint8_t(pick(g, 0, 224));
        const uint32_t size = uint32_t(pick(g, 1, 1u << 20));
        for (int i = 0; i < 4; i++) s[5 + i] = uint8_t(size >> (8 * i));
      }
      s.resize(kHeader + pick(g, 1, 65536));
      for (size_t i = kHeader; i < s.size(); i++) s[i] = uint8_t(g());
      break;
    }
    case KindCount: break;
  }
  return s;
}

struct CaseResult {
  Kind kind;
  Outcome outcome;
  uint64_t instructions = 0;
  std::string detail;
  double link_s = 0, boot_s = 0;
  bool short_of_last_symbol = false;  // a data error that left the model's last symbol out
};

// The outcome the model expects for an image the tools took; checks the kernel
// region of a hand-off or a data-error halt against it.
Outcome expected(const Bytes& stream, const boot_run::LoaderImage& image, bench::Board& board, CaseResult& c) {
  const auto h = lzma_header::read(stream).value();
  if (!h.properties_valid()) return PropsHalt;
  const uint32_t size = h.size_low();
  if (size - 1 >= kKernelLimit) return DataHalt;  // refused before anything is written
  Bytes prior(size, kFill);
  std::copy_n(image.raw.begin(), std::min<size_t>(size, image.raw.size()), prior.begin());
  const auto m = lzma_model::decode(h.lc(), h.lp(), h.pb(), std::span(stream).subspan(kHeader), size, prior);
  const Outcome want = m.ok ? HandOff : DataHalt;
  if (want != c.outcome) return want;
  const std::span<const uint8_t> got(board.host(bench::kLoadAddress), size);
  const auto written = lzma_model::loader_written(m, got, prior);
  if (!written || (m.ok && *written != m.produced)) {
    c.detail = "kernel region differs from the model's (produced " + std::to_string(m.produced) + ", last symbol at " +
               std::to_string(m.last_symbol_start) + ")";
    return Mismatch;
  }
  c.short_of_last_symbol = *written != m.produced;
  return want;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

CaseResult run_case(const std::vector<Bytes>& bases, uint64_t seed, uint64_t index, bool guard) {
  std::mt19937_64 g(seed * 0x9E3779B97F4A7C15ull + index);
  CaseResult c;
  c.kind = Kind(index % KindCount);
  const Bytes& base = bases[g() % bases.size()];
  const Bytes stream = mutate(base, c.kind, g);

  auto t = std::chrono::steady_clock::now();
  // The stream lives as long as its case, not until the campaign ends.
  const image_builder::TempDir in = image_builder::make_temp_dir("case");
  const std::string stream_path = in.path + "/stream.lzma";
  image_builder::write_file(stream_path, stream);
  BuildResult built =
      build_image({.kernel_path = "", .payload_path = stream_path, .notice = kNotice, .allow_bad_header = true});
  c.link_s = since(t);
  if (built.status != 0) {
    c.outcome = Refused;
    c.detail = built.err;
    if (stream.size() >= kHeader) c.outcome = Other;  // the tools must take every stream with a header
    return c;
  }
  const auto image = boot_run::LoaderImage::load(built.dir);
  boot_run::BootOptions o;
  o.budget = kBudget;
  o.guard = guard;
  o.ram_fill = kFill;
  t = std::chrono::steady_clock::now();
  boot_run::Boot b = boot_run::boot(image, o);
  c.boot_s = since(t);
  c.instructions = b.result.instructions;
  const std::string console = b.console();
  using bench::StopReason;
  if (b.result.reason == StopReason::Guard) {
    c.outcome = Violation;
    c.detail = b.result.error;
  } else if (b.result.reason == StopReason::Budget) {
    c.outcome = Overrun;
  } else if (b.handed_off && console == boot_run::wire(test_data::good_boot(kNotice))) {
    c.outcome = HandOff;
  } else if (b.result.reason == StopReason::Halt && console == boot_run::wire(test_data::bad_properties(kNotice))) {
    c.outcome = PropsHalt;
  } else if (b.result.reason == StopReason::Halt && console == boot_run::wire(test_data::data_error(kNotice))) {
    c.outcome = DataHalt;
  } else {
    c.outcome = Other;
    c.detail = std::string(bench::to_string(b.result.reason)) + " " + b.result.error + "; console: " + console;
  }
  if (c.outcome == HandOff || c.outcome == PropsHalt || c.outcome == DataHalt) {
    const Outcome want = expected(stream, image, *b.board, c);
    if (want == Mismatch) {
      c.outcome = Mismatch;
    } else if (want != c.outcome) {
      c.detail = std::string("the model expects ") + kOutcomeNames[want] + ", the loader gave " + kOutcomeNames[c.outcome];
      c.outcome = Mismatch;
    }
  }
  return c;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fuzz_boot [--count N] [--seed S] [--jobs J] [--start I] [--kernel FILE] [--no-guard]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 300, seed = 1, start = 0;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string kernel_path = "/usr/mips-linux-gnu/lib/libc.so.6";
  bool guard = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--count") count = std::stoull(value());
    else if (a == "--seed") seed = std::stoull(value());
    else if (a == "--jobs") jobs = unsigned(std::max(1ull, std::stoull(value())));
    else if (a == "--start") start = std::stoull(value());
    else if (a == "--kernel") kernel_path = value();
    else if (a == "--no-guard") guard = false;
    else usage();
  }

  // The kernel: 384 KiB of real MIPS code (a slice of the cross C library), or
  // the test suite's kernel-like bytes when it is absent.
  Bytes kernel;
  try {
    Bytes file = bench::read_file(kernel_path);
    const size_t from = std::min<size_t>(0x40000, file.size() / 2);
    kernel.assign(file.begin() + long(from), file.begin() + long(std::min(file.size(), from + (384u << 10))));
  } catch (const std::exception&) {
  }
  if (kernel.size() < 4096) {
    std::fprintf(stderr, "fuzz_boot: %s not usable; using kernel-like test bytes\n", kernel_path.c_str());
    kernel = test_data::kernel_like(384u << 10);
  }
  const std::vector<Bytes> bases = {lzma_host::encode(kernel), lzma_host::encode(kernel, {.end_marker = true})};
  std::printf("fuzz_boot: kernel %zu bytes, streams %zu and %zu bytes (end marker); cases %llu..%llu, seed %llu, %u jobs, guard %s\n",
              kernel.size(), bases[0].size(), bases[1].size(), (unsigned long long)start,
              (unsigned long long)(start + count - 1), (unsigned long long)seed, jobs, guard ? "on" : "off");
  std::fflush(stdout);

  std::vector<CaseResult> results(count);
  std::atomic<uint64_t> next{0};
  std::mutex err_m;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; j++)
    pool.emplace_back([&] {
      for (uint64_t i; (i = next++) < count;) {
        try {
          results[i] = run_case(bases, seed, start + i, guard);
        } catch (const std::exception& e) {
          results[i] = {Kind((start + i) % KindCount), Other, 0, std::string("exception: ") + e.what()};
        }
        const CaseResult& c = results[i];
        if (c.outcome == Violation || c.outcome == Overrun || c.outcome == Mismatch || c.outcome == Other) {
          std::lock_guard<std::mutex> lock(err_m);
          std::fprintf(stderr, "case %llu (%s): %s: %s\n", (unsigned long long)(start + i), kKindNames[c.kind],
                       kOutcomeNames[c.outcome], c.detail.c_str());
        }
      }
    });
  for (auto& t : pool) t.join();
  const double wall = since(t0);

  uint64_t table[KindCount][OutcomeCount] = {};
  uint64_t totals[OutcomeCount] = {};
  uint64_t slowest = 0, slowest_case = 0, short_of_last = 0;
  double link_s = 0, boot_s = 0;
  for (uint64_t i = 0; i < count; i++) {
    const CaseResult& c = results[i];
    table[c.kind][c.outcome]++;
    totals[c.outcome]++;
    link_s += c.link_s;
    boot_s += c.boot_s;
    short_of_last += c.short_of_last_symbol;
    if (c.instructions > slowest) slowest = c.instructions, slowest_case = start + i;
  }
  std::printf("\n| mutation | cases |");
  for (const char* o : kOutcomeNames) std::printf(" %s |", o);
  std::printf("\n|---|---:|");
  for (int o = 0; o < OutcomeCount; o++) std::printf("---:|");
  std::printf("\n");
  for (int k = 0; k < KindCount; k++) {
    uint64_t n = 0;
    for (int o = 0; o < OutcomeCount; o++) n += table[k][o];
    std::printf("| %s | %llu |", kKindNames[k], (unsigned long long)n);
    for (int o = 0; o < OutcomeCount; o++) std::printf(" %llu |", (unsigned long long)table[k][o]);
    std::printf("\n");
  }
  std::printf("| **all** | %llu |", (unsigned long long)count);
  for (int o = 0; o < OutcomeCount; o++) std::printf(" %llu |", (unsigned long long)totals[o]);
  std::printf("\n\nviolations: %llu   budget overruns: %llu (budget %llu)   model disagreements: %llu   other endings: %llu\n",
              (unsigned long long)totals[Violation], (unsigned long long)totals[Overrun],
              (unsigned long long)kBudget, (unsigned long long)totals[Mismatch], (unsigned long long)totals[Other]);
  std::printf("data errors whose region lacks the model's last symbol: %llu\n", (unsigned long long)short_of_last);
  std::printf("slowest case: %llu (%s), %llu instructions\n", (unsigned long long)slowest_case,
              count ? kKindNames[slowest_case % KindCount] : "-", (unsigned long long)slowest);
  std::printf("time: %.1f s wall; summed over cases: link %.1f s, boot %.1f s\n", wall, link_s, boot_s);
  const bool bad = totals[Violation] || totals[Overrun] || totals[Mismatch] || totals[Other];
  std::printf("%s\n", bad ? "FAILED" : "passed");
  return bad ? 1 : 0;
}
