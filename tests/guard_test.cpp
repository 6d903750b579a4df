// The bench's memory guard: tiny guest programs make stores and loads inside
// and outside the allowed regions, across phases and segments and at the UART;
// whole boots with a hand-patched main flow make a stray store and a stray load.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/mips.h"
#include "support/boot_run.h"

namespace {

using bench::Board;
using bench::GuardPhase;
using bench::GuardRegion;
using bench::StopReason;

constexpr uint32_t kLoad = bench::kLoadAddress;
constexpr uint32_t kData = 0x80100000;  // the one writable (and readable) 16 bytes of the programs

using namespace bench::mips;
constexpr uint32_t kAddiuT3 = addiu(kT3, kT3, 1);
constexpr uint32_t kSelf = kBranchSelf;

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(w >> s));
  return b;
}

// t2 = kData; t1 = addr; an allowed store to kData; then the access under test
// at kLoad + 16, and a halt.
std::vector<uint32_t> one_access(uint32_t op, uint32_t addr) {
  return {lui(10, kData >> 16), lui(9, addr >> 16), ori(9, 9, addr), mem(kSw, 0, 0, 10), mem(op, 8, 0, 9), kAddiuT3, kSelf, 0};
}
constexpr uint32_t kAccessPc = kLoad + 16;

GuardPhase data_phase(bool check_reads) {
  GuardPhase p{"only data", std::nullopt, {{kData, kData + 16, "data"}, {bench::kUartBase, bench::kUartBase + 4, "thr"}}, std::nullopt};
  if (check_reads) p.reads = std::vector<GuardRegion>{{kData, kData + 16, "data"}, {bench::kUartBase + bench::kUartLsr, bench::kUartBase + bench::kUartLsr + 4, "lsr"}};
  return p;
}

struct AccessCase {
  const char* name;
  uint32_t op, addr;
  bool check_reads;
  bool stray;
  uint32_t reported;  // address the violation names
  unsigned size;
};

TEST(GuardProgram, AccessesInsideAndOutsideTheRegions) {
  const std::vector<AccessCase> cases = {
      {"word at the start", kSw, kData, false, false, 0, 0},
      {"last word", kSw, kData + 12, false, false, 0, 0},
      {"word just past the end", kSw, kData + 16, false, true, kData + 16, 4},
      {"last byte", kSb, kData + 15, false, false, 0, 0},
      {"byte just below", kSb, kData - 1, false, true, kData - 1, 1},
      {"half far away", kSh, 0x80200000, false, true, 0x80200000, 2},
      {"store into the program itself", kSw, kLoad, false, true, kLoad, 4},
      {"word through KSEG1 inside", kSw, kData | 0x20000000u, false, false, 0, 0},
      {"word through KSEG1 past the end", kSw, (kData + 16) | 0x20000000u, false, true, (kData + 16) | 0x20000000u, 4},
      {"transmit register", kSw, bench::kUartBase, false, false, 0, 0},
      {"store to the line status register", kSw, bench::kUartBase + bench::kUartLsr, false, true, bench::kUartBase + bench::kUartLsr, 4},
      {"load outside, loads unchecked", kLw, 0x80200000, false, false, 0, 0},
      {"load outside, loads checked", kLw, 0x80200000, true, true, 0x80200000, 4},
      {"load of the program, loads checked", kLw, kLoad, true, true, kLoad, 4},
      {"byte load inside, loads checked", kLbu, kData + 15, true, false, 0, 0},
      {"byte load just past, loads checked", kLbu, kData + 16, true, true, kData + 16, 1},
      {"line status read, loads checked", kLw, bench::kUartBase + bench::kUartLsr, true, false, 0, 0},
      {"transmit register read, loads checked", kLw, bench::kUartBase, true, true, bench::kUartBase, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(4u << 20);
    board.place_image(bytes_of(one_access(c.op, c.addr)), {0, 0, 0, 0});
    board.guard({data_phase(c.check_reads)});
    bench::RunResult r = board.run(1000);
    if (!c.stray) {
      EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
      EXPECT_FALSE(board.guard_violation().has_value());
      EXPECT_EQ(board.gpr(11), 1u);  // ran past the access
      continue;
    }
    ASSERT_EQ(r.reason, StopReason::Guard) << bench::to_string(r.reason) << " " << r.error;
    ASSERT_TRUE(board.guard_violation().has_value());
    const auto& v = *board.guard_violation();
    EXPECT_EQ(v.addr, c.reported);
    EXPECT_EQ(v.size, c.size);
    EXPECT_EQ(v.store, c.op == kSw || c.op == kSh || c.op == kSb);
    EXPECT_EQ(v.pc, kAccessPc);
    EXPECT_EQ(r.pc, kAccessPc);
    EXPECT_EQ(v.phase, "only data");
    EXPECT_EQ(board.gpr(11), 0u);  // stopped before the next instruction's effect
    EXPECT_NE(r.error.find(v.store ? "store" : "load"), std::string::npos) << r.error;
  }
}

// lwl/lwr/swl/swr touch part of an aligned word (big-endian: EA to the word's
// end, or its start to EA); only those bytes must lie in the region, here
// [kData, kData + 14).
TEST(GuardProgram, PartialWordAccessesByTheBytesTheyTouch) {
  struct Case {
    const char* name;
    uint32_t op, offset;
    bool stray;
    uint32_t first;
    unsigned size;
  } cases[] = {
      {"lwr up to the last byte", kLwr, 13, false, 0, 0},
      {"lwr one byte past", kLwr, 14, true, 12, 3},
      {"lwl from the last bytes to the word's end", kLwl, 13, true, 13, 3},
      {"lwl of a whole inner word", kLwl, 8, false, 0, 0},
      {"swr up to the last byte", kSwr, 13, false, 0, 0},
      {"swl past the end", kSwl, 12, true, 12, 4},
      {"swl of the word's last byte", kSwl, 11, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(4u << 20);
    board.place_image(bytes_of(one_access(c.op, kData + c.offset)), {0, 0, 0, 0});
    board.guard({GuardPhase{"short", std::nullopt, {{kData, kData + 14, "data"}},
                            std::vector<GuardRegion>{{kData, kData + 14, "data"}}}});
    bench::RunResult r = board.run(1000);
    if (!c.stray) {
      EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
      continue;
    }
    ASSERT_EQ(r.reason, StopReason::Guard) << bench::to_string(r.reason);
    EXPECT_EQ(board.guard_violation()->addr, kData + c.first);
    EXPECT_EQ(board.guard_violation()->size, c.size);
    EXPECT_EQ(board.guard_violation()->pc, kAccessPc);
  }
}

TEST(GuardProgram, NoGuardWithoutPhasesAndTheStubsAreNotChecked) {
  Board board(4u << 20);
  board.place_image(bytes_of(one_access(kSw, 0x80200000)), {0, 0, 0, 0});
  board.guard({data_phase(true)});
  board.guard({});
  bench::RunResult r = board.run(1000);
  EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
  EXPECT_EQ(board.read32(0x80200000), board.gpr(8));

  // read_cp0 runs the bench's own stub in scratch RAM outside every region.
  Board guarded(4u << 20);
  guarded.place_image(bytes_of(one_access(kSw, kData)), {0, 0, 0, 0});
  guarded.guard({data_phase(true)});
  guarded.add_stop(kAccessPc);
  ASSERT_EQ(guarded.run(1000).reason, StopReason::Address);
  guarded.read_cp0();
  EXPECT_FALSE(guarded.guard_violation().has_value());
  EXPECT_EQ(guarded.run(1000).reason, StopReason::Halt);
}

// Two stores to kData; the second phase (kData no longer writable) begins at
// the second one, or at an address never reached.
TEST(GuardProgram, PhasesBeginAtTheirEntryAddress) {
  const std::vector<uint32_t> prog = {lui(10, kData >> 16), mem(kSw, 0, 0, 10), kAddiuT3, mem(kSw, 0, 4, 10), kSelf, 0};
  const uint32_t second = kLoad + 12;
  struct Case {
    const char* name;
    uint32_t from;
    bool stray;
  } cases[] = {{"second store begins the phase", second, true}, {"phase never reached", kLoad + 0x100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(4u << 20);
    board.place_image(bytes_of(prog), {0, 0, 0, 0});
    board.guard({data_phase(false), GuardPhase{"second", c.from, {{0x80200000, 0x80200010, "elsewhere"}}, std::nullopt}});
    bench::RunResult r = board.run(1000);
    if (!c.stray) {
      EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
      continue;
    }
    ASSERT_EQ(r.reason, StopReason::Guard) << r.error;
    EXPECT_EQ(board.guard_violation()->pc, second);
    EXPECT_EQ(board.guard_violation()->addr, kData + 4);
    EXPECT_EQ(board.guard_violation()->phase, "second");
    EXPECT_EQ(board.gpr(11), 1u);  // the first store was allowed
  }
}

// Rules given again replace the earlier ones' entry addresses too: the
// earlier second phase began at the first store.
TEST(GuardProgram, NewRulesForgetTheEarlierEntryAddresses) {
  const std::vector<uint32_t> prog = {lui(kT2, kData >> 16), sw(kZero, 0, kT2), kAddiuT3, sw(kZero, 4, kT2), kSelf, 0};
  const GuardPhase elsewhere{"second", kLoad + 4, {{0x80200000, 0x80200010, "elsewhere"}}, std::nullopt};
  Board board(4u << 20);
  board.place_image(bytes_of(prog), {0, 0, 0, 0});
  board.guard({data_phase(false), elsewhere});
  bench::RunResult r = board.run(1000);
  ASSERT_EQ(r.reason, StopReason::Guard) << r.error;
  EXPECT_EQ(board.guard_violation()->pc, kLoad + 4);

  GuardPhase later = elsewhere;
  later.from = kLoad + 0x100;  // never reached
  board.guard({data_phase(false), later});
  r = board.run(1000, kLoad);
  EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
  EXPECT_FALSE(board.guard_violation().has_value());
}

// The real loader with its first two instructions of kernel_boot_main replaced
// by a stray access; the image is patched where the monitor placed it, so the
// copy carries the patch.
TEST(GuardBoot, PatchedMainFlowIsCaughtAtTheAccess) {
  const auto image = boot_run::LoaderImage::load(BUILD_DIR);
  const uint32_t main = image.sym("kernel_boot_main");
  struct Case {
    const char* name;
    uint32_t access;  // second word, base $1 = 0x80000000
    bool store;
    unsigned size;
  } cases[] = {
      {"store below the load address", mem(kSw, 0, 0x100, 1), true, 4},
      {"byte store below the load address", mem(kSb, 0, 0x100, 1), true, 1},
      {"load below the load address", mem(kLw, 8, 0x100, 1), false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot_run::BootOptions o;
    o.before_entry = [&](Board& b) {
      b.write32(kLoad + (main - bench::kLinkAddress), lui(1, 0x8000));
      b.write32(kLoad + (main - bench::kLinkAddress) + 4, c.access);
    };
    boot_run::Boot boot = boot_run::boot(image, o);
    ASSERT_EQ(boot.result.reason, StopReason::Guard) << bench::to_string(boot.result.reason) << " " << boot.result.error;
    const auto& v = *boot.board->guard_violation();
    EXPECT_EQ(v.addr, 0x80000100u);
    EXPECT_EQ(v.store, c.store);
    EXPECT_EQ(v.size, c.size);
    EXPECT_EQ(v.pc, main + 4);
    EXPECT_EQ(v.phase, "main flow");
    EXPECT_EQ(boot.console(), "");
  }

  // Unpatched, and with the guard off for the patched store: no violation.
  boot_run::Boot clean = boot_run::boot(image);
  EXPECT_TRUE(clean.handed_off) << clean.result.error;
  EXPECT_FALSE(clean.board->guard_violation().has_value());
  boot_run::BootOptions off;
  off.guard = false;
  off.before_entry = [&](Board& b) {
    b.write32(kLoad + (main - bench::kLinkAddress), lui(1, 0x8000));
    b.write32(kLoad + (main - bench::kLinkAddress) + 4, mem(kSw, 0, 0x100, 1));
  };
  boot_run::Boot unguarded = boot_run::boot(image, off);
  EXPECT_NE(unguarded.result.reason, StopReason::Guard);
  EXPECT_FALSE(unguarded.board->guard_violation().has_value());
}

// Start-up may store only to the copy and the BSS: a store it makes to the
// stack before the main flow is stray. Patched: the first word of the BSS
// clearing loop's store turns into a store just past the BSS.
TEST(GuardBoot, StartupStoreOutsideTheCopyAndBss) {
  const auto image = boot_run::LoaderImage::load(BUILD_DIR);
  const uint32_t bss_end = image.sym("bss_end");
  boot_run::BootOptions o;
  o.stop_at_main = true;
  boot_run::Boot ok = boot_run::boot(image, o);
  ASSERT_EQ(ok.result.reason, StopReason::Address) << ok.result.error;

  // Find start-up's `sw $zero, 0($t0)` (the BSS clear) in the placed image and
  // make it store 32 bytes further: its first pass hits the stack's first word.
  const uint32_t clear = mem(kSw, 0, 0, 8);
  std::optional<uint32_t> at;
  for (uint32_t i = 0; i + 4 <= image.code_size(); i += 4) {
    const uint32_t w = uint32_t(image.raw[i]) << 24 | uint32_t(image.raw[i + 1]) << 16 | uint32_t(image.raw[i + 2]) << 8 | image.raw[i + 3];
    if (w == clear) {
      at = i;
      break;
    }
  }
  ASSERT_TRUE(at.has_value());
  o.before_entry = [&](Board& b) { b.write32(kLoad + *at, mem(kSw, 0, 32, 8)); };
  boot_run::Boot bad = boot_run::boot(image, o);
  ASSERT_EQ(bad.result.reason, StopReason::Guard) << bad.result.error;
  EXPECT_EQ(bad.board->guard_violation()->addr, bss_end);
  EXPECT_EQ(bad.board->guard_violation()->pc, kLoad + *at);
  EXPECT_EQ(bad.board->guard_violation()->phase, "start-up");
  EXPECT_TRUE(bad.board->guard_violation()->store);
}

// A region whose bytes may be loaded only once a guest store has written them
// (a copy read back): [kData, kData + 16) here, stores allowed all over it.
// The program stores at `stored` (if any), then makes the load under test.
TEST(GuardProgram, StoredOnlyRegionsAllowLoadsOfWrittenBytes) {
  struct Case {
    const char* name;
    uint32_t store_op, stored;  // store_op 0: no store
    uint32_t load_op, loaded;
    bool host_wrote;  // the host filled the region before the run
    bool stray;
  } cases[] = {
      {"word stored, same word loaded", kSw, kData + 4, kLw, kData + 4, false, false},
      {"word stored, its last byte loaded", kSw, kData + 4, kLbu, kData + 7, false, false},
      {"word stored, the next word loaded", kSw, kData + 4, kLw, kData + 8, false, true},
      {"nothing stored", 0, 0, kLbu, kData, false, true},
      {"byte stored, its word loaded", kSb, kData + 5, kLw, kData + 4, false, true},
      {"byte stored, that byte loaded", kSb, kData + 5, kLbu, kData + 5, false, false},
      {"stored through KSEG1, loaded through KSEG0", kSw, kData | 0x20000000u, kLw, kData, false, false},
      {"written by the host only", 0, 0, kLw, kData, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> prog{lui(kT2, c.stored >> 16), ori(kT2, kT2, c.stored),
                               c.store_op ? mem(c.store_op, kT0, 0, kT2) : kNop,
                               lui(kT1, c.loaded >> 16), ori(kT1, kT1, c.loaded),
                               mem(c.load_op, kT0, 0, kT1), kAddiuT3, kSelf, kNop};
    Board board(4u << 20);
    board.place_image(bytes_of(prog), {0, 0, 0, 0});
    if (c.host_wrote) board.fill(kData, 16, 0x11);
    board.guard({GuardPhase{"copy", std::nullopt, {{kData, kData + 16, "data"}},
                            std::vector<GuardRegion>{{kData, kData + 16, "copy", true}}}});
    bench::RunResult r = board.run(1000);
    if (!c.stray) {
      EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
      EXPECT_EQ(board.gpr(kT3), 1u);
      continue;
    }
    ASSERT_EQ(r.reason, StopReason::Guard) << bench::to_string(r.reason) << " " << r.error;
    EXPECT_EQ(board.guard_violation()->addr, c.loaded);
    EXPECT_FALSE(board.guard_violation()->store);
    EXPECT_EQ(board.guard_violation()->pc, kLoad + 20);
  }

  // What was stored stays readable in a later phase naming the same region,
  // and a new guard() forgets it.
  const std::vector<uint32_t> prog{lui(kT2, kData >> 16), sw(kT0, 0, kT2), kNop, lw(kT0, 0, kT2), kSelf, kNop};
  const GuardPhase store{"store", std::nullopt, {{kData, kData + 16, "data"}}, std::nullopt};
  const GuardPhase load{"load", kLoad + 12, {}, std::vector<GuardRegion>{{kData, kData + 16, "copy", true}}};
  Board board(4u << 20);
  board.place_image(bytes_of(prog), {0, 0, 0, 0});
  board.guard({store, load});
  bench::RunResult r = board.run(1000);
  EXPECT_EQ(r.reason, StopReason::Halt) << r.error;
  board.guard({load});
  r = board.run(1000, kLoad + 12);
  EXPECT_EQ(r.reason, StopReason::Guard) << bench::to_string(r.reason);
}

// Before it has relocated, start-up may load only from the image where the
// monitor entered it (whole lines of it) and from the copy it has written.
// Patched: its first two instructions become `lui t4, %hi(x)` / `lw t4, %lo(x)(t4)`.
TEST(GuardBoot, StartupLoadsOnlyFromTheImageWhereEnteredAndItsCopy) {
  const auto image = boot_run::LoaderImage::load(BUILD_DIR);
  const uint32_t link = bench::kLinkAddress, span = image.sym("bss_start") - link;
  const uint32_t linked_word = image.sym("payload_start");  // a link-time address in the image
  struct Case {
    const char* name;
    uint32_t at;      // where the monitor enters the image
    uint32_t loaded;  // the patched load's address
    bool stray;
  } cases[] = {
      {"link-time word, entered at the load address", kLoad, linked_word, true},
      {"link-time word, entered elsewhere", 0x80100000, linked_word, true},
      {"link-time word, entered at the link address", link, linked_word, false},
      {"its own first word", kLoad, kLoad, false},
      {"the last word of the image's last line", kLoad, kLoad + span - 4, false},
      {"the word past the image's last line", kLoad, kLoad + span, true},
      {"below the image", 0x80100000, 0x80100000 - 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot_run::BootOptions o;
    o.at = c.at;
    o.stop_at_main = true;
    std::optional<std::pair<uint32_t, uint32_t>> loaded;  // t4 after the load, the word there
    o.before_entry = [&](Board& b) {
      b.write32(c.at, lui(kT4, (c.loaded + 0x8000) >> 16));
      b.write32(c.at + 4, lw(kT4, c.loaded & 0xFFFF, kT4));
      b.on_exec(c.at + 8, [&](Board& bd) {
        if (!loaded) loaded = {bd.gpr(kT4), bd.read32(c.loaded)};
      });
    };
    boot_run::Boot boot = boot_run::boot(image, o);
    if (!c.stray) {
      EXPECT_EQ(boot.result.reason, StopReason::Address) << bench::to_string(boot.result.reason) << " " << boot.result.error;
      EXPECT_EQ(boot.result.pc, image.sym("kernel_boot_main"));
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->first, loaded->second) << "the patched load ran";
      continue;
    }
    ASSERT_EQ(boot.result.reason, StopReason::Guard) << bench::to_string(boot.result.reason) << " " << boot.result.error;
    const auto& v = *boot.board->guard_violation();
    EXPECT_EQ(v.addr, c.loaded);
    EXPECT_FALSE(v.store);
    EXPECT_EQ(v.pc, c.at + 4);
    EXPECT_EQ(v.phase, "start-up");
  }
}

}  // namespace
