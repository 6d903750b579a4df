// start-up (start/startup.S) on the bench, from the monitor's jump to the entry
// of kernel_boot_main: the boot words, the stack pointer, the CP0 state, the
// copy to the link address, the cache pass over it and its sync, the BSS and
// the RAM left alone; and the code itself: PC-relative until the final jump,
// CP0 written in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/board.h"
#include "bench/mips.h"
#include "support/boot_run.h"
#include "support/expect.h"
#include "support/image_builder.h"
#include "support/readelf.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bench::Board;
using bench::Cp0;
namespace mips = bench::mips;
using bench::StopReason;
using boot_run::Boot;
using boot_run::BootOptions;
using boot_run::Built;
using boot_run::LoaderImage;
using expect::hex;
using image_builder::run_command;
using Words = std::array<uint32_t, 4>;

constexpr uint32_t kLoad = bench::kLoadAddress;
constexpr uint32_t kLink = bench::kLinkAddress;
constexpr uint32_t kRamBase = 0x80000000;
constexpr uint32_t kLine = 32;
constexpr uint32_t kBssBytes = 32;
constexpr uint8_t kFill = 0xA5;
const std::string kCross = CROSS_COMPILE;

// CP0 fields.
constexpr uint32_t kStatusCu0 = 0x10000000;
constexpr uint32_t kStatusLow5 = 0x1F;            // KSU, ERL, EXL, IE
constexpr uint32_t kStatusBev = 0x00400000;
constexpr uint32_t kCauseWritable = 0x08C00300;   // DC, IV, WP, IP1..0
constexpr uint32_t kWatchHiWritable = 0x40FF0FF8; // G, ASID, Mask
constexpr uint32_t kConfigK0 = 7;
constexpr uint32_t kK0WriteBack = 3;

// Cache instruction op fields.
constexpr unsigned kHitWritebackInvD = 0x15;
constexpr unsigned kHitInvalidateI = 0x10;

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Size of a symbol in the linked ELF, as readelf reports it.
uint32_t symbol_size(const std::string& elf, const std::string& name) {
  for (const ReadElf::Symbol& s : readelf(elf).symbols)
    if (s.name == name) return s.size;
  throw std::runtime_error("no size for " + name + " in " + elf);
}

// Link-time addresses the rules are stated in.
struct Layout {
  uint32_t size;  // loader.bin
  uint32_t payload_start, payload_end, bss_start, bss_end, stack_top, main;
  uint32_t startup_size;
  uint32_t span() const { return bss_start - kLink; }  // bytes the copy moves
};

Layout layout_of(const LoaderImage& im) {
  return {uint32_t(im.raw.size()), im.sym("payload_start"), im.sym("payload_end"), im.sym("bss_start"),
          im.sym("bss_end"),       im.sym("stack_top"),     im.sym("kernel_boot_main"),
          symbol_size(im.dir + "/loader.linked.elf", "startup")};
}

// The linked layout start-up relies on; every run checks it first.
void check_layout(const Layout& L) {
  ASSERT_EQ(L.payload_end, kLink + L.size) << "the image ends at payload_end";
  ASSERT_EQ(L.bss_start, align_up(L.payload_end, kLine));
  ASSERT_EQ(L.bss_end, L.bss_start + kBssBytes);
  ASSERT_EQ(L.stack_top, L.bss_end + 0x2000);
  ASSERT_GT(L.startup_size, 0u);
  ASSERT_EQ(L.startup_size % 4, 0u);
}

Built build_kernel(const Bytes& kernel, const std::string& notice) {
  return boot_run::build_and_load({.kernel_path = write_temp_file(kernel), .notice = notice});
}

// The image the build made from the sample kernel.
const LoaderImage& sample_image() {
  static const LoaderImage im = LoaderImage::load(BUILD_DIR);
  return im;
}

// A small image, for the tables (a short copy per run).
const LoaderImage& small_image() {
  static const Built b = build_kernel(test_data::random_bytes(3000, 11), "Start-up test image");
  return b.image;
}

// --- one run of start-up --------------------------------------------------------

struct Entry {
  Words words{0x00000001, 0x81F00000, 0x00000000, 0x04000000};
  uint32_t at = kLoad;
  std::function<void(Cp0&)> cp0;  // changes to the reset CP0 before entry
};

// One executed cache or sync instruction, in program order.
struct Event {
  bool sync;
  unsigned op;
  uint32_t addr;
  uint32_t pc;
};

// Bytes written past the image's end where it is placed: non-zero, distinct,
// none equal to the fill. They cover the copy's tail, the BSS and beyond.
constexpr uint32_t kTailBytes = 96;
uint8_t tail_byte(uint32_t i) { return uint8_t(0x40 + i); }

struct Observed {
  Boot boot;
  Bytes entry_ram;  // all of RAM as it was at entry
  Cp0 entry_cp0;
  std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
  Board& board() const { return *boot.board; }
};

// Boots `im` as `e` says over RAM filled with kFill and stops at kernel_boot_main.
// Besides boot()'s recording over the code, cache ops and syncs are recorded
// everywhere else in RAM, and in order over start-up where it is entered.
Observed run_startup(const LoaderImage& im, const Layout& L, const Entry& e) {
  Observed o;
  BootOptions opt;
  opt.words = e.words;
  opt.at = e.at;
  opt.ram_fill = kFill;
  opt.stop_at_main = true;
  opt.budget = 100'000'000;
  opt.before_entry = [&](Board& b) {
    if (e.cp0) {
      Cp0 c = b.read_cp0();
      e.cp0(c);
      b.write_cp0(c);
    }
    o.entry_cp0 = b.read_cp0();
    const uint32_t ram_end = kRamBase + b.ram_bytes();
    Bytes tail;
    for (uint32_t i = 0; i < kTailBytes && e.at + L.size + i < ram_end; ++i) tail.push_back(tail_byte(i));
    b.write(e.at + L.size, tail);
    o.entry_ram = b.read(kRamBase, b.ram_bytes());

    // The code ranges boot() records, and the rest of RAM.
    const uint32_t code = L.payload_start - kLink;
    std::vector<std::pair<uint32_t, uint32_t>> taken{{e.at, e.at + code}};
    if (e.at != kLink) taken.push_back({kLink, kLink + code});
    std::sort(taken.begin(), taken.end());
    uint32_t from = kRamBase;
    for (auto [lo, hi] : taken) {
      b.record_cache_ops(from, std::max(from, lo));
      from = std::max(from, hi);
    }
    b.record_cache_ops(from, ram_end);

    auto events = o.events;
    for (uint32_t pc = e.at; pc < e.at + L.startup_size; pc += 4) {
      b.on_exec(pc, [events, pc](Board& bd) {
        uint32_t w = bd.read32(pc);
        if (mips::is_cache(w))
          events->push_back({false, mips::rt(w), bd.gpr(mips::rs(w)) + mips::simm(w), pc});
        else if (mips::is_sync(w))
          events->push_back({true, 0, 0, pc});
      });
    }
  };
  o.boot = boot_run::boot(im, opt);
  return o;
}

void check_reached_main(const Observed& o, const Layout& L) {
  ASSERT_EQ(o.boot.result.reason, StopReason::Address)
      << bench::to_string(o.boot.result.reason) << " at " << hex(o.boot.result.pc) << ": " << o.boot.result.error;
  ASSERT_EQ(o.boot.result.pc, L.main);
}

void check_registers(const Observed& o, const Layout& L, const Entry& e) {
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(o.board().gpr(4 + i), e.words[i]) << "a" << i << " (entered with " << hex(e.words[i]) << ")";
  EXPECT_EQ(o.board().gpr(29), L.stack_top - 16) << "sp";
}

// RAM at main's entry = RAM at entry with the copy (unless entered at the link
// address) and the zeroed BSS applied; nothing else changed anywhere.
void check_ram(const Observed& o, const Layout& L, const Entry& e) {
  Bytes want = o.entry_ram;
  auto at = [&](uint32_t vaddr) { return want.data() + (vaddr - kRamBase); };
  if (e.at != kLink) std::memmove(at(kLink), at(e.at), L.span());
  std::memset(at(L.bss_start), 0, kBssBytes);
  const uint8_t* got = o.board().host(kRamBase);
  uint32_t diffs = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i] && diffs++ == 0) first = uint32_t(i);
  EXPECT_EQ(diffs, 0u) << "first difference at " << hex(kRamBase + first) << ": got " << int(got[first])
                       << ", want " << int(want[first]) << " (at entry " << int(o.entry_ram[first]) << ")";
}

// With a copy: both operations on every line of [link, bss_start), ascending,
// from start-up's instructions where it was entered, then exactly one sync.
void check_cache_pass(const Observed& o, const Layout& L, const Entry& e) {
  const auto& events = *o.events;
  const auto& ops = o.board().cache_ops();
  const auto& syncs = o.board().syncs();
  auto in_startup = [&](uint32_t pc) { return pc >= e.at && pc < e.at + L.startup_size; };
  if (e.at == kLink) {
    EXPECT_TRUE(ops.empty()) << ops.size() << " cache operations, first at " << hex(ops.at(0).pc);
    EXPECT_TRUE(syncs.empty()) << syncs.size() << " syncs";
    EXPECT_TRUE(events.empty());
    return;
  }
  std::vector<std::pair<unsigned, uint32_t>> want;
  for (uint32_t line = kLink; line < L.bss_start; line += kLine) {
    want.push_back({kHitWritebackInvD, line});
    want.push_back({kHitInvalidateI, line});
  }
  std::vector<std::pair<unsigned, uint32_t>> got;
  for (const auto& op : ops) {
    got.push_back({op.op, op.addr});
    EXPECT_TRUE(in_startup(op.pc)) << "cache op at " << hex(op.pc);
  }
  EXPECT_EQ(got, want) << "cache operations recorded over RAM";
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_TRUE(in_startup(syncs[0])) << "sync at " << hex(syncs[0]);

  // The same in program order, with the sync after the last line.
  std::vector<std::pair<unsigned, uint32_t>> ordered;
  for (const auto& ev : events)
    if (!ev.sync) ordered.push_back({ev.op, ev.addr});
  EXPECT_EQ(ordered, want);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().sync) << "the sync comes after the last cache operation";
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& ev) { return ev.sync; }), 1);
}

Cp0 cp0_at_main(Observed& o) { return o.board().read_cp0(); }

// Everything about one run at once: used where the entry point is the subject.
void check_whole_run(Observed& o, const Layout& L, const Entry& e) {
  check_reached_main(o, L);
  if (::testing::Test::HasFatalFailure()) return;
  check_registers(o, L, e);
  check_ram(o, L, e);
  check_cache_pass(o, L, e);
  Cp0 c = cp0_at_main(o);
  EXPECT_EQ(c.status, (o.entry_cp0.status | kStatusCu0) & ~kStatusLow5) << hex(c.status);
  EXPECT_EQ(c.config & kConfigK0, kK0WriteBack);
  EXPECT_EQ(c.cause & kCauseWritable, 0u);
  EXPECT_EQ(c.watchlo, 0u);
  EXPECT_EQ(c.watchhi & kWatchHiWritable, 0u);
}

// Runs of start-up on the small image: its layout is checked before each test.
class SmallImage : public ::testing::Test {
 protected:
  const LoaderImage& im = small_image();
  Layout L{};
  void SetUp() override {
    L = layout_of(im);
    check_layout(L);
  }

  // For the build's sample image and the small one: start-up entered at the
  // load address and run to kernel_boot_main, after the image's layout is
  // checked; `check` sees each run that got there.
  void for_each_image(const std::function<void(const LoaderImage&, const Layout&, const Entry&, Observed&)>& check) {
    for (const LoaderImage* image : {&sample_image(), &im}) {
      SCOPED_TRACE(image->dir);
      const Layout layout = layout_of(*image);
      check_layout(layout);
      if (HasFatalFailure()) return;
      const Entry e;
      Observed o = run_startup(*image, layout, e);
      check_reached_main(o, layout);
      if (HasFatalFailure()) return;
      check(*image, layout, e, o);
    }
  }
};
using StartupAtLoadAddress = SmallImage;
using StartupAtLinkAddress = SmallImage;
using StartupElsewhere = SmallImage;

// --- entered at the load address --------------------------------------------------

TEST_F(StartupAtLoadAddress, BootWordsBitForBitAndStackPointer) {
  std::mt19937 g(0x5eed);
  struct Case {
    const char* name;
    Words words;
  } cases[] = {
      {"all zero", {0, 0, 0, 0}},
      {"all ones", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"load and link addresses", {kLoad, kLink, L.bss_start, L.stack_top - 16}},
      {"monitor-like", {0x00000002, 0x81F00000, 0x81F00010, 0x02000000}},
      {"alternating bits", {0xAAAAAAAA, 0x55555555, 0x80000001, 0x7FFFFFFE}},
      {"random", {uint32_t(g()), uint32_t(g()), uint32_t(g()), uint32_t(g())}},
      {"random", {uint32_t(g()), uint32_t(g()), uint32_t(g()), uint32_t(g())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e{.words = c.words};
    Observed o = run_startup(im, L, e);
    check_reached_main(o, L);
    if (HasFatalFailure()) return;
    check_registers(o, L, e);
  }
}

TEST_F(StartupAtLoadAddress, StatusGetsCu0AndKernelModeOtherBitsKept) {
  // Entry values run in kernel mode (KSU 0, or EXL/ERL set). Cause's IP1..0
  // are set only where no interrupt can be taken at entry; leaving IE set
  // without clearing them would take one.
  struct Case {
    const char* name;
    uint32_t status, cause;
  } cases[] = {
      {"reset value: BEV, ERL", 0x20400004, kCauseWritable},
      {"all clear", 0x00000000, kCauseWritable},
      {"KSU user with EXL and IE, IM0/IM1 enabled, BEV clear", 0x2000AB13, kCauseWritable},
      {"KSU supervisor with ERL, BEV", 0x00405A0C, kCauseWritable},
      {"IE alone with all IM set, nothing pending", 0x1000FF01, kCauseWritable & ~0x300u},
      {"FR RE BEV TS SR NMI with EXL and ERL", 0x36780006, kCauseWritable},
      {"every writable bit", 0x3678FF1F, kCauseWritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + hex(c.status));
    Observed o = run_startup(im, L, {.cp0 = [&](Cp0& r) {
                                       r.status = c.status;
                                       r.cause = c.cause;
                                     }});
    ASSERT_EQ(o.entry_cp0.status, c.status) << "the bench did not take the entry Status";
    check_reached_main(o, L);
    if (HasFatalFailure()) return;
    Cp0 got = cp0_at_main(o);
    EXPECT_EQ(got.status & kStatusCu0, kStatusCu0);
    EXPECT_EQ(got.status & kStatusLow5, 0u);
    EXPECT_EQ(got.status & kStatusBev, c.status & kStatusBev);
    EXPECT_EQ(got.status & ~(kStatusCu0 | kStatusLow5), c.status & ~(kStatusCu0 | kStatusLow5)) << hex(got.status);
  }
}

TEST_F(StartupAtLoadAddress, ConfigK0WriteBackCauseAndWatchCleared) {
  struct Case {
    uint32_t k0;
    uint32_t cause, watchlo, watchhi;
  } cases[] = {
      {2, kCauseWritable, 0xFFFFFFF8, kWatchHiWritable},
      {0, 0x00800200, 0x81800000, 0x40000008},
      {7, 0x08400100, 0x80060008, 0x00FF0000},
      {3, kCauseWritable, 0x00001000, 0x00000FF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("entry K0 " + std::to_string(c.k0) + ", Cause " + hex(c.cause));
    Observed o = run_startup(im, L, {.cp0 = [&](Cp0& r) {
                                       r.config = (r.config & ~kConfigK0) | c.k0;
                                       r.cause = c.cause;
                                       r.watchlo = c.watchlo;
                                       r.watchhi = c.watchhi;
                                     }});
    // The entry values must have reached the engine, or the case shows nothing.
    ASSERT_EQ(o.entry_cp0.config & kConfigK0, c.k0);
    ASSERT_EQ(o.entry_cp0.cause & kCauseWritable, c.cause);
    ASSERT_NE(o.entry_cp0.watchlo, 0u);
    ASSERT_NE(o.entry_cp0.watchhi & kWatchHiWritable, 0u);
    check_reached_main(o, L);
    if (HasFatalFailure()) return;
    Cp0 got = cp0_at_main(o);
    EXPECT_EQ(got.config & kConfigK0, kK0WriteBack);
    // The engine holds Config's other bits read-only: kept on the bench whatever the code writes.
    EXPECT_EQ(got.config & ~kConfigK0, o.entry_cp0.config & ~kConfigK0);
    EXPECT_EQ(got.cause & kCauseWritable, 0u) << hex(got.cause);
    EXPECT_EQ(got.watchlo, 0u);
    EXPECT_EQ(got.watchhi & kWatchHiWritable, 0u) << hex(got.watchhi);
  }
}

TEST_F(StartupAtLoadAddress, CopyByteExactBssZeroedNothingElseWritten) {
  for_each_image([](const LoaderImage& image, const Layout& L, const Entry& e, Observed& o) {
    check_ram(o, L, e);
    // The parts the whole-RAM comparison covers, spelled out.
    EXPECT_EQ(o.board().read(kLink, L.size), image.raw) << "the image at the link address";
    EXPECT_EQ(o.board().read(L.bss_start, kBssBytes), Bytes(kBssBytes, 0)) << "BSS";
    EXPECT_EQ(o.board().read(kLoad, L.size), image.raw) << "the image where the monitor placed it";
    Bytes gap = o.board().read(L.payload_end, L.bss_start - L.payload_end);
    for (uint32_t i = 0; i < gap.size(); ++i) EXPECT_EQ(gap[i], tail_byte(i)) << "gap byte " << i;
    EXPECT_EQ(o.board().read(L.bss_end, 0x2000 + 64), Bytes(0x2000 + 64, kFill)) << "stack and above";
  });
}

TEST_F(StartupAtLoadAddress, BothCacheOpsPerLineThenOneSync) {
  for_each_image([](const LoaderImage&, const Layout& L, const Entry& e, Observed& o) {
    ASSERT_EQ(o.board().cache_ops().size(), 2 * (L.span() / kLine));
    check_cache_pass(o, L, e);
  });
}

// --- entered elsewhere --------------------------------------------------------------

TEST_F(StartupAtLinkAddress, NoCopyNoCachePassNoSync) {
  struct Case {
    const char* name;
    Words words;
    uint32_t status;
  } cases[] = {
      {"reset Status", {0x00000001, 0x81F00000, 0x00000000, 0x04000000}, 0x20400004},
      {"all ones, EXL and KSU user", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0x2000AB13},
      {"addresses", {kLink, kLoad, L.bss_end, L.stack_top}, 0x00000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e{.words = c.words, .at = kLink, .cp0 = [&](Cp0& r) {
              r.status = c.status;
              r.config &= ~kConfigK0;
            }};
    Observed o = run_startup(im, L, e);
    check_whole_run(o, L, e);
    // The gap past the image keeps what was there: nothing was copied into it.
    Bytes gap = o.board().read(L.payload_end, L.bss_start - L.payload_end);
    for (uint32_t i = 0; i < gap.size(); ++i) EXPECT_EQ(gap[i], tail_byte(i)) << "gap byte " << i;
    EXPECT_EQ(o.board().read(kLoad, L.size), Bytes(L.size, kFill)) << "the load address is left alone";
  }
}

TEST_F(StartupElsewhere, SameStateCopiedFromWhereEntered) {
  const uint32_t ram_end = kRamBase + bench::kDefaultRamBytes;
  struct Case {
    const char* name;
    uint32_t at;
  } cases[] = {
      {"0x80100000", 0x80100000},
      {"word-aligned, not line-aligned", 0x80A00004},
      {"low RAM", 0x80002000},
      {"source ends at the link address", kLink - L.span()},
      {"above the link region", align_up(L.stack_top + 0x10000, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + hex(c.at));
    ASSERT_LT(c.at + L.size + kTailBytes, ram_end);
    Entry e{.words = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978}, .at = c.at,
            .cp0 = [](Cp0& r) { r.cause = kCauseWritable; }};
    Observed o = run_startup(im, L, e);
    check_whole_run(o, L, e);
    // Not from the usual load address: that holds only the fill.
    EXPECT_EQ(o.board().read(kLink, L.size), im.raw);
    Bytes gap = o.board().read(L.payload_end, L.bss_start - L.payload_end);
    for (uint32_t i = 0; i < gap.size(); ++i) EXPECT_EQ(gap[i], tail_byte(i)) << "gap byte " << i;
  }
}

// --- image sizes: the bytes between the image's end and bss_start ----------------

// Images whose size is `residue` modulo 32, found by varying the kernel (the
// payload's length modulo 4) and the notice (code and messages, rounded up to 4).
const Built& image_with_size_mod32(uint32_t residue) {
  static std::map<uint32_t, Built> found;
  if (auto it = found.find(residue); it != found.end()) return it->second;
  for (uint32_t k = 0; k < 16; ++k) {
    Bytes kernel = test_data::random_bytes(2000 + k, 100 + k);
    Built first = build_kernel(kernel, "N");
    uint32_t r = uint32_t(first.image.raw.size() % 32);
    if (r % 4 != residue % 4) continue;
    uint32_t d = (residue + 32 - r) % 32;  // notice bytes to add, near enough
    for (uint32_t extra : {d, d + 1, d + 2, d + 3, d + 32 - 3, d + 32 - 2, d + 32 - 1, d + 32}) {
      Built b = extra == 0 ? first : build_kernel(kernel, std::string(1 + extra, 'N'));
      if (b.image.raw.size() % 32 == residue) return found.emplace(residue, std::move(b)).first->second;
    }
  }
  throw std::runtime_error("no image of size " + std::to_string(residue) + " modulo 32 found");
}

TEST(StartupImageSizes, TailPastTheImageCopiedIntoTheGapNotZeroed) {
  struct Case {
    uint32_t residue;  // image size modulo 32
  } cases[] = {{0}, {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("image size % 32 = " + std::to_string(c.residue));
    const Built& b = image_with_size_mod32(c.residue);
    const Layout L = layout_of(b.image);
    check_layout(L);
    if (HasFatalFailure()) return;
    ASSERT_EQ(L.size % 32, c.residue);
    const uint32_t gap_bytes = (kLine - c.residue) % kLine;
    ASSERT_EQ(L.bss_start - L.payload_end, gap_bytes);
    Entry e;
    Observed o = run_startup(b.image, L, e);
    check_whole_run(o, L, e);
    Bytes gap = o.board().read(L.payload_end, gap_bytes);
    Bytes want;
    for (uint32_t i = 0; i < gap_bytes; ++i) want.push_back(tail_byte(i));
    EXPECT_EQ(gap, want) << "the bytes past the image at the load address";
    EXPECT_EQ(o.board().read(L.bss_start, kBssBytes), Bytes(kBssBytes, 0));
    EXPECT_EQ(o.board().read(L.bss_end, 64), Bytes(64, kFill));
  }
}

TEST(StartupImageSizes, WholeLinesReadNothingPastTheImage) {
  // Placed so the image ends at the end of RAM: a read past it faults.
  const Built& b = image_with_size_mod32(0);
  const Layout L = layout_of(b.image);
  check_layout(L);
  if (HasFatalFailure()) return;
  ASSERT_EQ(L.bss_start, L.payload_end);
  Entry e{.at = kRamBase + bench::kDefaultRamBytes - L.size};
  ASSERT_GT(e.at, L.stack_top);
  Observed o = run_startup(b.image, L, e);
  check_whole_run(o, L, e);
  EXPECT_EQ(o.board().read(kLink, L.size), b.image.raw);

  // The same placement with one more line to copy than the image holds: the
  // copy must read it, so the bench faults. Shows the placement detects reads.
  const Built& odd = image_with_size_mod32(1);
  const Layout L1 = layout_of(odd.image);
  Observed o1 = run_startup(odd.image, L1, {.at = kRamBase + bench::kDefaultRamBytes - align_up(L1.size, 4)});
  EXPECT_EQ(o1.boot.result.reason, StopReason::Fault);
}

// --- the code ------------------------------------------------------------------------

struct Insn {
  uint32_t addr, word;
  std::string mnemonic, operands;
};

// `startup` disassembled from the linked ELF.
std::vector<Insn> disassemble_startup(const LoaderImage& im) {
  auto r = run_command({kCross + "objdump", "-d", "-z", "--disassemble=startup", im.dir + "/loader.linked.elf"});
  if (r.status != 0) throw std::runtime_error("objdump failed: " + r.err);
  static const std::regex line(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(.*)$)");
  std::vector<Insn> out;
  std::istringstream in(r.out);
  std::string s;
  std::smatch m;
  while (std::getline(in, s))
    if (std::regex_match(s, m, line))
      out.push_back({uint32_t(std::stoul(m[1], nullptr, 16)), uint32_t(std::stoul(m[2], nullptr, 16)), m[3], m[4]});
  return out;
}

// j jal jalx jr jalr eret deret
bool is_jump(uint32_t w) {
  const mips::Transfer t = mips::decode_control(w).kind;
  return t == mips::Transfer::Jump || t == mips::Transfer::JumpRegister || t == mips::Transfer::ExceptionReturn;
}
bool is_bal(uint32_t w) { return mips::opcode(w) == mips::kRegimm && mips::rs(w) == 0 && mips::rt(w) == 0x11; }

TEST(StartupCode, OnlyPcRelativeBranchesBeforeTheFinalJump) {
  for (const LoaderImage* im : {&sample_image(), &small_image()}) {
    SCOPED_TRACE(im->dir);
    const Layout L = layout_of(*im);
    std::vector<Insn> code = disassemble_startup(*im);
    ASSERT_EQ(code.size(), L.startup_size / 4);
    ASSERT_EQ(code.front().addr, kLink);

    // The final jump is an ordinary jump through a register: it links
    // nothing and is not the hazard-clearing `jr.hb` (start-up clears its
    // hazards with `ehb`); it is followed only by its delay slot, and no jump
    // comes before it.
    size_t last_jump = code.size();
    for (size_t i = 0; i < code.size(); ++i)
      if (is_jump(code[i].word)) last_jump = i;
    ASSERT_LT(last_jump, code.size()) << "no jump";
    const std::string& final_jump = code[last_jump].mnemonic;
    EXPECT_EQ(final_jump, "jr") << hex(code[last_jump].addr);
    const mips::ControlFlow flow = mips::decode_control(code[last_jump].word);
    EXPECT_EQ(flow.kind, mips::Transfer::JumpRegister) << final_jump;
    EXPECT_FALSE(flow.hazard_barrier) << final_jump;
    EXPECT_EQ(flow.link, 0u) << final_jump << " writes a return address";
    EXPECT_EQ(last_jump, code.size() - 2) << "the jump through a register ends start-up";
    static const std::set<std::string> absolute{"j", "jal", "jalr", "jr", "jalx", "jr.hb", "jalr.hb", "eret"};
    for (size_t i = 0; i < last_jump; ++i) {
      EXPECT_FALSE(is_jump(code[i].word)) << hex(code[i].addr) << " " << code[i].mnemonic;
      EXPECT_EQ(absolute.count(code[i].mnemonic), 0u) << hex(code[i].addr) << " " << code[i].mnemonic;
    }

    // Every address it builds (lui with addiu/ori) is a destination or the
    // link-time twin of the bal's return point.
    size_t bal = 0;
    while (bal < code.size() && !is_bal(code[bal].word)) ++bal;
    ASSERT_LT(bal, code.size()) << "no bal";
    const std::set<uint32_t> allowed{kLink, L.bss_start, L.bss_end, L.stack_top - 16, L.main, code[bal].addr + 8};
    // A constant is built by lui (or addiu/ori from $zero) and the addiu/ori
    // on the same register that follow it; its first other use ends it.
    std::array<std::optional<uint32_t>, 32> open{};
    std::vector<std::pair<uint32_t, uint32_t>> built;  // address of its last instruction, value
    uint32_t last_at[32]{};
    auto close = [&](uint32_t r) {
      if (r != 0 && open[r]) built.push_back({last_at[r], *open[r]});
      open[r].reset();
    };
    for (size_t i = 0; i <= last_jump; ++i) {
      uint32_t w = code[i].word, op = mips::opcode(w), rs = mips::rs(w), rt = mips::rt(w), rd = mips::rd(w);
      uint32_t imm = mips::imm(w);
      if (op == mips::kLui) {
        close(rt);
        open[rt] = imm << 16;
      } else if ((op == mips::kAddiu || op == mips::kOri) && rs == rt && open[rt]) {  // addiu / ori continuing
        open[rt] = op == mips::kAddiu ? *open[rt] + mips::simm(w) : *open[rt] | imm;
      } else if ((op == mips::kAddiu || op == mips::kOri) && rs == 0) {  // li
        close(rt);
        open[rt] = op == mips::kAddiu ? mips::simm(w) : imm;
      } else {
        close(rs);
        close(rt);
        if (op == 0) close(rd);
        if (is_bal(w)) close(31);
        continue;
      }
      last_at[rt] = code[i].addr;
    }
    for (uint32_t r = 0; r < 32; ++r) close(r);
    EXPECT_FALSE(built.empty());
    for (auto [addr, value] : built) {
      if (value < kRamBase || value >= 0xC0000000u) continue;  // masks, not addresses
      EXPECT_TRUE(allowed.count(value)) << hex(addr) << " builds " << hex(value);
    }
  }
}

// Start-up's instructions as they ran, from the monitor's jump to kernel_boot_main.
struct Executed {
  uint32_t pc, word;
  uint32_t rt_value;  // the rt register before the instruction: what an mtc0 writes
};
std::vector<Executed> trace_startup(const LoaderImage& im, const Layout& L, uint32_t at) {
  auto trace = std::make_shared<std::vector<Executed>>();
  BootOptions opt;
  opt.at = at;
  opt.stop_at_main = true;
  opt.budget = 100'000'000;
  opt.before_entry = [&](Board& b) {
    for (uint32_t pc = at; pc < at + L.startup_size; pc += 4)
      b.on_exec(pc, [trace, pc](Board& bd) {
        const uint32_t w = bd.read32(pc);
        trace->push_back({pc, w, bd.gpr(mips::rt(w))});
      });
  };
  Boot boot = boot_run::boot(im, opt);
  EXPECT_EQ(boot.result.reason, StopReason::Address) << bench::to_string(boot.result.reason) << " " << boot.result.error;
  EXPECT_EQ(boot.result.pc, L.main);
  return std::move(*trace);
}

// CP0 hazards over the instructions start-up runs: a CP0 write is pending until
// an `ehb` (or a `jr.hb`) clears it, and no instruction that depends on a
// pending write may run. Dependent are: a CP0 access to the same register;
// every CP0 access and cache instruction while a Status write (CU0, the mode)
// is pending; a cache instruction while a Config write (K0) is pending; and
// the final jump, after which the main flow runs on the new state.
TEST(StartupCode, EveryCp0WriteClearedByAnEhbBeforeItIsUsed) {
  const LoaderImage& im = small_image();
  const Layout L = layout_of(im);
  check_layout(L);
  if (HasFatalFailure()) return;
  constexpr uint32_t kStatus = 12, kConfig = 16, kCount = 9, kCompare = 11;
  for (uint32_t at : {kLoad, kLink}) {
    SCOPED_TRACE("entered at " + hex(at));
    const std::vector<Executed> trace = trace_startup(im, L, at);
    ASSERT_FALSE(trace.empty());
    std::set<uint32_t> pending;  // CP0 registers written since the last barrier
    std::map<uint32_t, std::vector<uint32_t>> written;  // values written per CP0 register
    std::vector<std::string> hazards;
    auto hazard = [&](const Executed& x, const std::string& what) {
      std::string regs;
      for (uint32_t r : pending) regs += " " + std::to_string(r);
      hazards.push_back(hex(x.pc) + ": " + what + " with writes to CP0" + regs + " pending");
    };
    bool left = false;
    for (const Executed& x : trace) {
      const uint32_t w = x.word;
      const mips::ControlFlow flow = mips::decode_control(w);
      if (w == mips::kEhb) {
        pending.clear();
      } else if (mips::is_mfc0(w) || mips::is_mtc0(w)) {
        const uint32_t reg = mips::rd(w);
        EXPECT_EQ(mips::sel(w), 0u) << hex(x.pc);
        if (pending.count(reg) || pending.count(kStatus))
          hazard(x, std::string(mips::is_mtc0(w) ? "write" : "read") + " of CP0 " + std::to_string(reg));
        if (mips::is_mtc0(w)) {
          pending.insert(reg);
          written[reg].push_back(x.rt_value);
        }
      } else if (mips::is_cache(w)) {
        if (pending.count(kStatus) || pending.count(kConfig)) hazard(x, "cache instruction");
      } else if (flow.kind == mips::Transfer::JumpRegister && x.pc + 8 == at + L.startup_size) {
        if (!flow.hazard_barrier && !pending.empty()) hazard(x, "the final jump");
        left = true;
      }
    }
    EXPECT_TRUE(hazards.empty()) << hazards.size() << " hazards, the first: " << (hazards.empty() ? "" : hazards[0]);
    EXPECT_TRUE(left) << "the final jump did not run";
    // What the writes are for: Count and Compare zeroed.
    EXPECT_EQ(written[kCount], std::vector<uint32_t>{0}) << "Count";
    EXPECT_EQ(written[kCompare], std::vector<uint32_t>{0}) << "Compare";
  }
}

// --- CP0 as start-up writes it ---------------------------------------------------------

// Start-up's mfc0 and mtc0 where it was entered, recorded with their values;
// Config, read-only in the engine, is presented to its read as `config`.
std::vector<bench::Cp0Access> startup_cp0(const LoaderImage& im, const Layout& L, uint32_t at, uint32_t status,
                                          uint32_t config) {
  BootOptions opt;
  opt.at = at;
  opt.stop_at_main = true;
  opt.budget = 100'000'000;
  opt.before_entry = [&](Board& b) {
    Cp0 c = b.read_cp0();
    c.status = status;
    b.write_cp0(c);
    b.record_cp0(at, at + L.startup_size);
    b.present_cp0(16, 0, config);
  };
  Boot boot = boot_run::boot(im, opt);
  EXPECT_EQ(boot.result.reason, StopReason::Address) << boot.result.error;
  EXPECT_EQ(boot.result.pc, L.main);
  return boot.board->cp0_accesses();
}

constexpr uint32_t kCp0Config = 16, kCp0Status = 12;

TEST(StartupCp0, ConfigKeepsEveryBitButK0WhichBecomesWriteBack) {
  const LoaderImage& im = small_image();
  const Layout L = layout_of(im);
  check_layout(L);
  std::mt19937 g(0xC0F16);
  const std::vector<uint32_t> configs = {
      0x80008482,  // M, big-endian, MIPS32r2, standard TLB, K0 uncached
      0x80000003, 0x00000000, 0xFFFFFFFF, 0xFFFFFFF8, 0x7FFFFFFF, 0xAAAAAAAA, 0x55555555, 0x80008480,
      0x0000000B, uint32_t(g()), uint32_t(g()),
  };
  for (uint32_t at : {kLoad, kLink, 0x80100000u}) {
    for (uint32_t config : configs) {
      SCOPED_TRACE("entered at " + hex(at) + ", Config " + hex(config));
      const auto acc = startup_cp0(im, L, at, 0x20400004, config);
      if (HasFailure()) return;
      std::vector<uint32_t> read, written;
      for (const auto& a : acc) {
        if (a.reg != kCp0Config) continue;
        EXPECT_EQ(a.sel, 0u);
        (a.write ? written : read).push_back(a.value);
      }
      EXPECT_EQ(read, std::vector<uint32_t>{config}) << "the bench did not present Config";
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0] & ~kConfigK0, config & ~kConfigK0) << "Config written " << hex(written[0]);
      EXPECT_EQ(written[0] & kConfigK0, kK0WriteBack);
    }
  }
}

// Every CP0 register start-up writes, once, in order, with the value it must
// hold; the two it reads are Status and Config.
TEST(StartupCp0, EachRegisterWrittenOnceWithItsValue) {
  const LoaderImage& im = small_image();
  const Layout L = layout_of(im);
  check_layout(L);
  struct Case {
    uint32_t status, config;
  } cases[] = {{0x20400004, 0x80008482}, {0x3678FF1F, 0xFFFFFFFF}, {0x00000000, 0x00000000},
               {0x1000FF01, 0x80000007}};
  for (uint32_t at : {kLoad, kLink}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("entered at " + hex(at) + ", Status " + hex(c.status) + ", Config " + hex(c.config));
      const auto acc = startup_cp0(im, L, at, c.status, c.config);
      if (HasFailure()) return;
      using W = std::pair<unsigned, uint32_t>;  // register (select 0), value
      const std::vector<W> want_writes{{18, 0},  // WatchLo
                                       {19, 0},  // WatchHi
                                       {13, 0},  // Cause
                                       {kCp0Status, (c.status | kStatusCu0) & ~kStatusLow5},
                                       {kCp0Config, (c.config & ~kConfigK0) | kK0WriteBack},
                                       {9, 0},    // Count
                                       {11, 0}};  // Compare
      const std::vector<W> want_reads{{kCp0Status, c.status}, {kCp0Config, c.config}};
      std::vector<W> writes, reads;
      for (const auto& a : acc) {
        EXPECT_EQ(a.sel, 0u) << "at " << hex(a.pc);
        EXPECT_TRUE(a.pc >= at && a.pc < at + L.startup_size);
        (a.write ? writes : reads).push_back({a.reg, a.value});
      }
      EXPECT_EQ(writes, want_writes);
      EXPECT_EQ(reads, want_reads);
    }
  }
}

}  // namespace
