// The bench's own behaviour, on tiny guest programs assembled at test time.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/mips.h"
#include "support/expect.h"
#include "support/image_builder.h"

namespace {

using bench::Board;
using bench::StopReason;

// Holds the raw .text bytes, with each label as an offset from byte 0, so one guest can be placed
// at a base other than the one it was linked for. That works only while its code reaches labels by
// relative branches.
struct Guest {
  std::vector<uint8_t> code;
  std::map<std::string, uint32_t> labels;  // global labels, as offsets from the start
  // `base` must be the address the image was placed at. A label that was not made .globl is
  // missing from the map and throws, so a misspelt name ends the test rather than yielding a
  // plausible wrong address.
  uint32_t at(const std::string& label, uint32_t base = bench::kLoadAddress) const {
    auto it = labels.find(label);
    if (it == labels.end()) throw std::runtime_error("no label " + label);
    return base + it->second;
  }
};

// Runs argv (no shell); returns its standard output, throws with the command
// line and all it printed if it fails.
std::string run(const std::vector<std::string>& argv) {
  image_builder::CommandResult r = image_builder::run_command(argv);
  if (r.status != 0) {
    std::string line;
    // The arguments are joined with single spaces and no quoting, so the line is for reading and
    // may not paste back into a shell unchanged.
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error("failed: " + line + "\n" + r.err + r.out);
  }
  return r.out;
}

// One folder for the program's guests, removed when it ends.
std::filesystem::path scratch_dir() {
  // Created on the first call and kept by the static until the program exits, so guests of all
  // tests share the one folder.
  static const image_builder::TempDir dir = image_builder::make_temp_dir("bench_test");
  return dir.path;
}

// Assembles `body` (noreorder: delay slots are written out); labels made
// .globl are reported with their offsets.
// Linked at `base` so that jumps to global labels resolve.
Guest assemble(const std::string& body, uint32_t base = bench::kLoadAddress) {
  // Gives each guest its own file stem (g0, g1, ...) so that a later one does not overwrite an
  // earlier one in the shared folder.
  static int n = 0;
  std::string s = (scratch_dir() / ("g" + std::to_string(n++))).string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // source before the assembler opens it.
  std::ofstream(s + ".s") << ".set noreorder\n.set noat\n.text\n" << body << "\n";
  const std::string cc = CROSS_COMPILE;
  run({cc + "as", "-EB", "-march=mips32r2", "-o", s + ".o", s + ".s"});
  // The explicit entry address keeps the linker from looking for a `_start` symbol, which most
  // guests do not define.
  run({cc + "ld", "-EB", "-Ttext", expect::hex(base), "-e", "0", "-o", s + ".elf", s + ".o"});
  // Only .text is extracted, so byte 0 of the binary is the byte at `base` and the label offsets
  // below index it directly.
  run({cc + "objcopy", "-O", "binary", "-j", ".text", s + ".elf", s + ".bin"});
  Guest g;
  g.code = bench::read_file(s + ".bin");
  // nm prints value, type and name for a defined symbol. Type T is a global symbol in .text; local
  // labels appear as lowercase t and are dropped. An undefined symbol has no value column and
  // would put this three-word read out of step, so guests must define all they use.
  std::istringstream syms(run({cc + "nm", s + ".elf"}));
  std::string value, type, name;
  while (syms >> value >> type >> name)
    if (type == "T") g.labels[name] = uint32_t(std::stoul(value, nullptr, 16)) - base;
  return g;
}

// Leaves the CPU set to start at `at`, so a following run() needs no start address. It can be
// called again on the same board to load another guest or restart the same one.
Board& boot(Board& b, const Guest& g, uint32_t at = bench::kLoadAddress) {
  b.place_image(g.code, {0, 0, 0, 0}, at);
  return b;
}

using bench::mips::kS0;
using bench::mips::kV0;

// --- memory views ------------------------------------------------------------------

TEST(BenchMemory, Kseg0AndKseg1AreTheSameRam) {
  // The program stores through one view and loads through the other; it runs
  // from either view of the same bytes.
  Guest g = assemble(R"(
    lui $8, 0xa010
    lui $9, 0x8010
    lw $2, 0($8)        # KSEG1 load of what the host wrote through KSEG0
    addiu $2, $2, 1
    sw $2, 4($9)        # KSEG0 store the host reads through KSEG1
    .globl halt
  halt: b halt
    nop
  )");
  // The guest is assembled once, for the default base, and still runs at both addresses because
  // its only control transfer is a relative branch.
  for (uint32_t start : {0x80060000u, 0xA0060000u}) {
    SCOPED_TRACE(start);
    Board b(16u << 20);
    b.write32(0x80100000, 41);
    EXPECT_EQ(b.read32(0xA0100000), 41u);
    boot(b, g, start);
    EXPECT_EQ(b.read32(0x80060000), b.read32(0xA0060000));
    auto r = b.run();
    ASSERT_EQ(r.reason, StopReason::Halt) << r.error;
    // The halt address is reported in the view the run started from, not folded into KSEG0.
    EXPECT_EQ(r.pc, g.at("halt", start));
    EXPECT_EQ(b.read32(0xA0100004), 42u);
    // The guest is big-endian, so the low byte of the word at 0x80100004 is the one at 0x80100007.
    EXPECT_EQ(*b.host(0x80100007), 42);
  }
}

// The engine keeps translated code, so a host write over instructions that have already run must
// discard the translation. One board is reused throughout because a fresh one would have nothing
// stale to run.
TEST(BenchMemory, HostWritesReplaceCodeThatAlreadyRan) {
  Board b(16u << 20);
  Guest one = assemble("li $2, 1\n .globl halt\nhalt: b halt\n nop");
  Guest two = assemble("li $2, 2\n .globl halt\nhalt: b halt\n nop");
  // The third round goes back to the first guest, which catches a translation kept from the first
  // round as well as one kept from the second.
  for (auto [g, v] : {std::pair{&one, 1u}, {&two, 2u}, {&one, 1u}}) {
    boot(b, *g);
    ASSERT_EQ(b.run().reason, StopReason::Halt);
    EXPECT_EQ(b.gpr(kV0), v);
  }
  // Guest `one` is the image in place here. If its old translation survived the fill, `li $2, 1`
  // would overwrite the 7 set below.
  b.fill(bench::kLoadAddress, 4, 0);  // li -> nop
  b.set_gpr(kV0, 7);
  b.run(1000, bench::kLoadAddress);
  EXPECT_EQ(b.gpr(kV0), 7u);
  // This word starts at 0x80FFFFFE, so two of its bytes are in RAM and two are past the end. An
  // access that is only partly inside must throw as well.
  EXPECT_THROW(b.read32(0x80000000 + (16u << 20) - 2), std::out_of_range);
}

// --- UART ------------------------------------------------------------------------------

TEST(BenchUart, EventsInOrderWithBusyLineStatus) {
  // The guest waits for bit 0x20 of the line status before each character. It stores 'H' as a word
  // from a delay slot and 'i' as a byte, so that access size and reported pc are tested in both
  // forms. The peek right after 'i' reads the status without waiting.
  Guest g = assemble(R"(
    lui $8, 0xb802
    li $9, 'H'
    .globl poll_h
  poll_h: lw $10, 0x14($8)
    andi $10, $10, 0x20
    beqz $10, poll_h
    nop
    b 1f
    .globl put_h
  put_h: sw $9, 0($8)   # in a delay slot
  1: li $9, 'i'
    .globl poll_i
  poll_i: lw $10, 0x14($8)
    andi $10, $10, 0x20
    beqz $10, poll_i
    nop
    addiu $11, $11, 3
    .globl put_i
  put_i: sb $9, 0($8)
    .globl peek
  peek: lbu $12, 0x14($8)
    .globl lcr
  lcr: sw $11, 0x0c($8)
    addiu $11, $11, 1
    .globl lcr2
  lcr2: sw $11, 0x0c($8)   # same register, same block
    .globl halt
  halt: b halt
    nop
  )");
  using E = bench::UartEvent;
  // `busy` is how many line status reads return 0x00 after a store to the data register before the
  // status goes back to 0x60.
  for (unsigned busy : {0u, 1u, 3u}) {
    SCOPED_TRACE(busy);
    // `pending`: busy reads left over from before the first poll.
    auto expected = [&](unsigned pending) {
      std::vector<E> want;
      for (unsigned i = 0; i < pending; ++i) want.push_back({E::Read, 0x14, 4, 0x00, g.at("poll_h")});
      want.push_back({E::Read, 0x14, 4, 0x60, g.at("poll_h")});
      want.push_back({E::Write, 0, 4, 'H', g.at("put_h")});
      for (unsigned i = 0; i < busy; ++i) want.push_back({E::Read, 0x14, 4, 0x00, g.at("poll_i")});
      want.push_back({E::Read, 0x14, 4, 0x60, g.at("poll_i")});
      want.push_back({E::Write, 0, 1, 'i', g.at("put_i")});
      // This read follows the store of 'i' directly, so it uses up one of that store's busy reads.
      // With busy = 3 it sees 0x00 and leaves 2 over for the next boot's first poll.
      want.push_back({E::Read, 0x14, 1, busy ? 0x00u : 0x60u, g.at("peek")});
      want.push_back({E::Write, 0x0c, 4, 3, g.at("lcr")});
      want.push_back({E::Write, 0x0c, 4, 4, g.at("lcr2")});
      return want;
    };

    Board b(16u << 20);
    b.set_uart_busy_reads(busy);
    // The second boot runs code the engine has already translated.
    size_t seen = 0;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Before the first pass nothing has been sent, so nothing is pending. The second pass
      // inherits what the peek left: busy = 3 gives 2 pending reads, busy = 1 gives none. The busy
      // == 0 test also keeps the unsigned subtraction from wrapping.
      auto want = expected(pass == 0 || busy == 0 ? 0 : busy - 1);
      boot(b, g);
      // The guest adds to $11 without initialising it. A value of 4 left from the first pass would
      // make the two 0x0c writes 7 and 8 instead of 3 and 4.
      b.set_gpr(11, 0);
      ASSERT_EQ(b.run(100'000).reason, StopReason::Halt);
      const auto& got = b.uart_events();
      // Events accumulate over runs on the same board, so `seen` marks where this pass begins. The
      // size is asserted first because the loop below indexes that far.
      ASSERT_EQ(got.size(), seen + want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        const E& e = got[seen + i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.kind, want[i].kind);
        EXPECT_EQ(e.offset, want[i].offset);
        EXPECT_EQ(e.size, want[i].size);
        EXPECT_EQ(e.value, want[i].value);
        EXPECT_EQ(e.pc, want[i].pc) << std::hex << e.pc;
      }
      seen = got.size();
    }
    EXPECT_EQ(b.console(), "HiHi");
  }
}

// --- cache operations and sync -----------------------------------------------------

TEST(BenchRecording, CacheOpsAndSyncsInsideTheRangeOnly) {
  // $4 advances by 0x40 in the branch delay slot, so the loop touches 0x80100000, 0x80100040,
  // 0x80100080 and 0x801000C0 and leaves $4 at 0x80100100. The cache operation at `end` and the
  // sync after it are there to be left out of the recording.
  Guest g = assemble(R"(
    lui $4, 0x8010
    li $5, 4
    .globl begin
  begin:
    .globl wb
  wb: cache 0x15, 0($4)
    .globl inv
  inv: cache 0x10, 0x20($4)
    addiu $5, $5, -1
    bnez $5, wb
    addiu $4, $4, 0x40
    .globl sync1
  sync1: sync
    .globl neg
  neg: cache 0x15, -0x10($4)
    .globl end
  end: cache 0x15, 0($4)
    sync
    .globl halt
  halt: b halt
    nop
  )");
  Board b(16u << 20);
  // The range is half-open: the instruction at `end` is itself outside it.
  b.record_cache_ops(g.at("begin"), g.at("end"));
  boot(b, g);
  ASSERT_EQ(b.run().reason, StopReason::Halt);

  std::vector<bench::CacheOp> want;
  // The two operations alternate within each lap, so the expected list is in execution order
  // rather than grouped by instruction.
  for (uint32_t i = 0; i < 4; ++i) {
    want.push_back({g.at("wb"), 0x15, 0x80100000 + 0x40 * i});
    want.push_back({g.at("inv"), 0x10, 0x80100020 + 0x40 * i});
  }
  // The 16-bit offset is sign-extended: 0x80100100 - 0x10 gives 0x801000F0, not an address nearly
  // 64 KiB higher.
  want.push_back({g.at("neg"), 0x15, 0x80100100 - 0x10});
  const auto& got = b.cache_ops();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].pc, want[i].pc);
    EXPECT_EQ(got[i].op, want[i].op);
    EXPECT_EQ(got[i].addr, want[i].addr) << std::hex << got[i].addr;
  }
  // The guest executes two syncs, but the second lies past `end`.
  EXPECT_EQ(b.syncs(), std::vector<uint32_t>{g.at("sync1")});
}

// --- stops, halts, budget, faults --------------------------------------------------------

// s0 counts passes through `here`; the instruction at `here` is the increment.
const char* const kFiveLaps = R"(
    li $16, 0
    li $17, 5
    .globl here
  here: addiu $16, $16, 1
    bne $16, $17, here
    nop
    .globl halt
  halt: b halt
    nop
  )";

// A stop fires before its instruction executes, and `here` is the increment, so the hit-th arrival
// finds s0 = hit - 1. Hits count from the first arrival and not from the previous stop: with {1,
// 4} the first run ends at s0 = 0 and the second at s0 = 3.
TEST(BenchStops, HitCountsAndResuming) {
  Guest g = assemble(kFiveLaps);
  struct Case {
    std::vector<unsigned> hits;
    bool warm;                  // the code ran once before the stops were added
    std::vector<uint32_t> s0;   // s0 at each stop: the laps done before the hit-th arrival
  } cases[] = {
      {{1}, false, {0}},
      {{3}, false, {2}},
      {{5}, true, {4}},
      {{1, 4}, false, {0, 3}},
      {{2, 3, 5}, true, {1, 2, 4}},
      {{6}, false, {}},  // never reached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hits));
    // Arrivals are counted per board, so each case needs a new one to start from zero.
    Board b(16u << 20);
    boot(b, g);
    // Running once first leaves the loop already translated, so stops added afterwards have to
    // take effect in existing code too.
    if (c.warm) {
      ASSERT_EQ(b.run().reason, StopReason::Halt);
      boot(b, g);
    }
    for (unsigned h : c.hits) b.add_stop(g.at("here"), h);
    // Each run() continues from the previous stop. It must get past the instruction it stopped at
    // without reporting the same arrival again.
    for (uint32_t laps : c.s0) {
      auto r = b.run();
      ASSERT_EQ(r.reason, StopReason::Address);
      EXPECT_EQ(r.pc, g.at("here"));
      // The engine's own PC must agree with the reported one, since the next run() resumes from
      // there.
      EXPECT_EQ(b.reg(UC_MIPS_REG_PC), g.at("here"));
      EXPECT_EQ(b.gpr(kS0), laps);
    }
    // With the stops used up, or out of reach as for hit 6 of 5 arrivals, the guest runs on to its
    // halt with all five laps done.
    auto r = b.run();
    EXPECT_EQ(r.reason, StopReason::Halt);
    EXPECT_EQ(b.gpr(kS0), 5u);
  }
}

TEST(BenchStops, OnExecSeesStateBeforeTheInstruction) {
  Guest g = assemble(kFiveLaps);
  Board b(16u << 20);
  std::vector<uint32_t> seen;
  // The callback shares its address with the stop below. The third arrival both calls it and stops
  // the run, and resuming must not call it a second time, which would put another 2 in `seen`.
  b.on_exec(g.at("here"), [&](Board& board) { seen.push_back(board.gpr(kS0)); });
  b.add_stop(g.at("here"), 3);
  boot(b, g);
  ASSERT_EQ(b.run().reason, StopReason::Address);
  ASSERT_EQ(b.run().reason, StopReason::Halt);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// Expected halt counts include the closing branch and its delay slot when they end a longer block:
// 3 + 2 = 5 and 1 + 2 = 3. After the loop, `halt` starts a block of its own and the count is just
// 1 + 7 * 3 = 22. A block that does not fit in the budget is not begun, hence 0 instructions for a
// budget of 1.
TEST(BenchRun, HaltBudgetAndInstructionCounts) {
  struct Case {
    const char* name;
    const char* program;
    uint64_t budget;
    StopReason reason;
    const char* pc_label;
    uint64_t instructions;  // exact for a halt; an upper bound for the budget
  } cases[] = {
      {"straight line into b .", "nop\n nop\n nop\n .globl halt\n halt: b halt\n nop", 1000, StopReason::Halt,
       "halt", 5},
      {"j to itself", "nop\n .globl halt\n halt: j halt\n nop", 1000, StopReason::Halt, "halt", 3},
      {"loop of 7 laps then halt",
       "li $8, 7\n .globl lp\n lp: addiu $8, $8, -1\n bnez $8, lp\n nop\n .globl halt\n halt: b halt\n nop", 1000,
       StopReason::Halt, "halt", 1 + 7 * 3},
      {"budget on an endless loop", ".globl lp\n lp: addiu $8, $8, 1\n b lp\n nop", 1000, StopReason::Budget, "lp",
       1000},
      {"budget smaller than the first block", "nop\n nop\n .globl halt\n halt: b halt\n nop", 1, StopReason::Budget,
       "start", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The `start` label lets a case name the guest's first instruction, where the run with the
    // too-small budget stays.
    Guest g = assemble(std::string(".globl start\nstart:\n") + c.program);
    Board b(16u << 20);
    boot(b, g);
    auto r = b.run(c.budget);
    ASSERT_EQ(r.reason, c.reason) << r.error;
    EXPECT_EQ(r.pc, g.at(c.pc_label));
    if (c.reason == StopReason::Budget) {
      // The endless loop is one block of 3 instructions, so 333 laps make 999 and another would
      // pass 1000. The two bounds accept 997 to 1000.
      EXPECT_LE(r.instructions, c.instructions);
      EXPECT_GT(r.instructions + 4, c.instructions);  // stops within a block of the budget
      auto again = b.run(c.budget);                    // from where it stopped
      EXPECT_EQ(again.reason, c.reason);
      // Both budget cases stop at the start of a block, so a second run with the same budget must
      // end at the same pc. Its equal count shows that instructions are counted per run, not per
      // board.
      EXPECT_EQ(again.pc, r.pc);
      EXPECT_EQ(again.instructions, r.instructions);
    } else {
      EXPECT_EQ(r.instructions, c.instructions);
    }
  }
}

// The reported pc is that of the faulting instruction, even in a delay slot, where it is not the
// branch's. A jump to unmapped memory is the exception: the jr completes and the fetch fails, so
// the pc is the target, 0x88000000. Two cases make a good access first, so that the message has to
// describe the failing one.
TEST(BenchRun, FaultsCarryTheEnginesMessage) {
  struct Case {
    const char* name;
    const char* program;
    const char* message;  // part of the error text
    uint32_t pc = 0;      // where the run stops: this address, or 0 for the label `bad`
  } cases[] = {
      {"load from unmapped memory", "lui $8, 0xb000\n .globl bad\n bad: lw $9, 0($8)\n nop", "0xb0000000"},
      {"store to unmapped memory", "lui $8, 0x9000\n .globl bad\n bad: sw $9, 8($8)\n nop", "write"},
      {"jump to unmapped memory", "lui $8, 0x8800\n jr $8\n nop\n .globl bad\n bad: nop", "UNMAPPED", 0x88000000},
      {"load after a mapped one", "lui $8, 0x8000\n lw $9, 0($8)\n lui $8, 0xc000\n .globl bad\n bad: lh $9, 6($8)\n nop",
       "read of 2 bytes at 0xc0000006"},
      {"break instruction", "nop\n .globl bad\n bad: break\n nop", "break"},
      {"reserved instruction", "nop\n .globl bad\n bad: .word 0xfc000000\n nop", "reserved instruction"},
      {"syscall in a delay slot", "b 1f\n .globl bad\n bad: syscall\n 1: nop", "syscall"},
      {"trap", "li $8, 3\n nop\n .globl bad\n bad: teq $8, $8\n nop", "trap"},
      {"misaligned load", "lui $8, 0x8010\n lw $9, 0($8)\n .globl bad\n bad: lw $9, 2($8)\n nop", "address error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g = assemble(c.program);
    // A new board for each case keeps one fault's state out of the next.
    Board b(16u << 20);
    boot(b, g);
    auto r = b.run(1000);
    ASSERT_EQ(r.reason, StopReason::Fault);
    // Only a fragment is matched, so the rest of the wording may change. The full text is printed
    // when the fragment is absent.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(r.pc, c.pc ? c.pc : g.at("bad")) << std::hex << r.pc;
  }
}

// --- calling routines ------------------------------------------------------------------

TEST(BenchCall, SixArgumentsAndReturnValue) {
  // v0 = a0 + 2 a1 + 3 a2 + 4 a3 + 5 arg4 + 6 arg5, and t9 is the routine's address.
  Guest g = assemble(R"(
    .globl weigh
  weigh:
    lw $8, 16($29)
    lw $9, 20($29)
    sll $10, $5, 1
    addu $2, $4, $10
    li $11, 3
    mul $10, $6, $11
    addu $2, $2, $10
    sll $10, $7, 2
    addu $2, $2, $10
    li $11, 5
    mul $10, $8, $11
    addu $2, $2, $10
    li $11, 6
    mul $10, $9, $11
    addu $2, $2, $10
    jr $31
    move $3, $25
    .globl spin
  spin: addiu $8, $8, 1
    b spin
    nop
  )",
                     bench::kLinkAddress);
  Board b(32u << 20);
  // The code is only written to memory, not booted, because call() is given the entry address, the
  // arguments and the stack pointer itself.
  b.write(bench::kLinkAddress, g.code);
  // The first four arguments travel in a0 to a3 and the last two on the stack at sp + 16 and sp +
  // 20, above the 16 bytes the calling convention reserves for the register ones. Each has its own
  // weight, so a swapped or lost argument changes the sum, here 1434311.
  const std::vector<uint32_t> args{1000000, 20000, 300, 40, 7, 0x10000};
  const uint32_t sp = 0x80400000;
  auto c = b.call(g.at("weigh", bench::kLinkAddress), args, sp);
  // A call that returns normally ends with Address, not Halt.
  EXPECT_EQ(c.run.reason, StopReason::Address);
  EXPECT_EQ(c.v0, 1000000u + 2 * 20000 + 3 * 300 + 4 * 40 + 5 * 7 + 6 * 0x10000);
  // The routine copies $25 to $3 in the delay slot of its return. Position-independent MIPS code
  // expects its own address in $25 on entry.
  EXPECT_EQ(b.gpr(3), g.at("weigh", bench::kLinkAddress));
  // The `sp` passed in is the value the routine sees on entry, so the sixth argument is found at
  // exactly sp + 20.
  EXPECT_EQ(b.read32(sp + 20), 0x10000u);
  // `spin` does not return, so the budget of 10000 runs out. call() must then throw rather than
  // hand back a meaningless v0.
  EXPECT_THROW(b.call(g.at("spin", bench::kLinkAddress), {}, sp, 10000), std::runtime_error);
}

// --- CP0 -----------------------------------------------------------------------------------

TEST(BenchCp0, WriteReadRoundTripKeepsTheCpuState) {
  Guest g = assemble(R"(
    .globl here
  here: mfc0 $2, $16
    .globl halt
  halt: b halt
    nop
  )");
  Board b(16u << 20);
  boot(b, g);
  bench::Cp0 before = b.read_cp0();
  EXPECT_EQ(before.status, 0x20400004u);

  // Starts at 1 because $0 cannot be written. A different value in each register reveals one that
  // the CP0 access helpers clobber or swap with another.
  for (unsigned i = 1; i < 32; ++i) b.set_gpr(i, 0x1000 + i);
  bench::Cp0 want = before;
  // K0 is the low three bits of Config. The new value is chosen to differ from the current one (3
  // if it is 2, otherwise 2), so a write that was ignored cannot pass.
  want.config = (before.config & ~7u) | ((before.config & 7u) == 2 ? 3u : 2u);
  want.count = 0x12345678;
  want.compare = 0x0badf00d;
  want.watchlo = 0x80100000;
  want.watchhi = 0x40000000;
  want.status = 0x10000004;
  bench::Cp0 asked = want;
  // `asked` is what gets written and `want` is what should come back: the flipped bit 7 must be
  // dropped while the K0 change goes through.
  asked.config = want.config ^ 0x00000080u;  // a bit outside K0: not writable
  b.write_cp0(asked);
  bench::Cp0 got = b.read_cp0();
  EXPECT_EQ(got.config, want.config);
  // The engine's timer is compiled out: Count and Compare keep their value.
  EXPECT_EQ(got.count, before.count);
  EXPECT_EQ(got.compare, before.compare);
  // Only the address part of WatchLo is compared; its low three bits are the enable bits. Of
  // WatchHi only bit 30 is compared.
  EXPECT_EQ(got.watchlo & 0xFFFFFFF8u, want.watchlo);
  EXPECT_EQ(got.watchhi & 0x40000000u, want.watchhi);
  EXPECT_EQ(got.status, want.status);
  for (unsigned i = 1; i < 32; ++i) EXPECT_EQ(b.gpr(i), 0x1000 + i) << i;
  // Reading and writing CP0 must not move the PC either, as the run below relies on starting at
  // the guest's first instruction.
  EXPECT_EQ(b.reg(UC_MIPS_REG_PC), bench::kLoadAddress);

  // The guest itself sees the new values.
  ASSERT_EQ(b.run().reason, StopReason::Halt);
  EXPECT_EQ(b.gpr(2), want.config);
  EXPECT_EQ(b.read_cp0().count, before.count);
}

// --- ELF reader -----------------------------------------------------------------------------

TEST(BenchElf, SectionsSymbolsEntryAndSegments) {
  auto dir = scratch_dir();
  std::string s = (dir / "linked").string();
  std::ofstream(s + ".s") << ".text\n.globl _start\n_start: nop\n nop\n.globl helper\nhelper: jr $31\n nop\n"
                             ".data\n.globl table\ntable: .word 1, 2, 3\n";
  const std::string cc = CROSS_COMPILE;
  run({cc + "as", "-EB", "-march=mips32r2", "-o", s + ".o", s + ".s"});
  // The entry is the second function, so a reader that returned the start of .text would fail.
  // `_start` has two instructions, which puts `helper` at 0x81800000 + 8. The data gets an address
  // of its own, 0x1000 above the code.
  run({cc + "ld", "-EB", "-Ttext", "0x81800000", "-Tdata", "0x81801000", "-e", "helper", "-o", s + ".elf", s + ".o"});
  bench::Elf elf = bench::read_elf(s + ".elf");
  EXPECT_EQ(elf.entry, 0x81800008u);
  EXPECT_EQ(elf.sym("_start"), 0x81800000u);
  EXPECT_EQ(elf.sym("helper"), 0x81800008u);
  EXPECT_EQ(elf.sym("table"), 0x81801000u);
  EXPECT_THROW(elf.sym("absent"), std::runtime_error);
  auto text = std::find_if(elf.sections.begin(), elf.sections.end(), [](auto& x) { return x.name == ".text"; });
  // Asserted before `text` is dereferenced below.
  ASSERT_NE(text, elf.sections.end());
  EXPECT_EQ(text->addr, 0x81800000u);
  // Four instructions are written out, 16 bytes. The size is a lower bound because the assembler
  // may add a delay-slot nop or padding.
  EXPECT_GE(text->size, 16u);
  // Bytes at the section's offset are the code: `jr $31` at helper.
  const uint8_t* p = elf.file.data() + text->offset + 8;
  EXPECT_EQ(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3], bench::mips::jr(bench::mips::kRa));
  // The whole 12-byte table must lie within one segment's file-backed part. Using filesz means
  // that the bytes come from the file and are not just zero-filled memory.
  bool data_loaded = std::any_of(elf.segments.begin(), elf.segments.end(), [&](auto& seg) {
    return seg.vaddr <= 0x81801000u && 0x81801000u + 12 <= seg.vaddr + seg.filesz;
  });
  EXPECT_TRUE(data_loaded);

  // The text is longer than a 52-byte ELF header, so it has to be refused for its content and not
  // for being short. The missing file below is a separate failure.
  std::ofstream(s + ".junk") << "not an elf file at all, long enough to have a header of fifty-two bytes";
  EXPECT_THROW(bench::read_elf(s + ".junk"), std::runtime_error);
  EXPECT_THROW(bench::read_elf(s + ".missing"), std::runtime_error);
}


// --- MIPS encoding and decoding (bench/mips.h) -------------------------------------------

// Words of `lines`, each assembled on its own and followed by a nop (the
// section's padding after them is dropped).
std::vector<uint32_t> assembled(const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += l + "\n nop\n";
  Guest g = assemble(body);
  std::vector<uint32_t> words;
  // Steps over each word and its nop. Stopping at lines.size() drops the padding, and if the code
  // is too short the result has fewer words, which callers catch by comparing sizes.
  for (size_t i = 0; i + 4 <= g.code.size() && words.size() < lines.size(); i += 8)
    words.push_back(uint32_t(g.code[i]) << 24 | g.code[i + 1] << 16 | g.code[i + 2] << 8 | g.code[i + 3]);
  return words;
}

TEST(BenchMips, EncodersAgreeWithTheAssembler) {
  using namespace bench::mips;
  // Negative immediates are passed as uint32_t, so the encoders must keep only the low 16 bits or
  // the sign bits would spill into the register and opcode fields. Branch offsets count words from
  // the delay slot: `.-8` is 4 + 4 * -3, so the field is -3, and `.+12` is 4 + 4 * 2, so it is 2.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"lui $9, 0x8010", lui(kT1, 0x8010)},
      {"ori $9, $10, 0xfffe", ori(kT1, kT2, 0xFFFE)},
      {"addiu $11, $11, -1", addiu(kT3, kT3, uint32_t(-1))},
      {"lw $8, -4($29)", lw(kT0, uint32_t(-4), kSp)},
      {"sw $31, 0x7ffc($4)", sw(kRa, 0x7FFC, kA0)},
      {"sb $0, 15($1)", mem(kSb, kZero, 15, kAt)},
      {"lwl $8, 3($9)", mem(kLwl, kT0, 3, kT1)},
      {"swr $8, -1($9)", mem(kSwr, kT0, uint32_t(-1), kT1)},
      {"bne $8, $0, .-8", itype(kBne, kT0, kZero, uint32_t(-3))},
      {"cache 0x15, 0x20($8)", cache(0x15, 0x20, kT0)},
      {"mfc0 $8, $16, 0", mfc0(kT0, 16)},
      {"mfc0 $8, $16, 1", mfc0(kT0, 16, 1)},
      {"mtc0 $0, $9, 0", mtc0(kZero, 9)},
      {"mtc0 $9, $19, 2", mtc0(kT1, 19, 2)},
      {"jr $25", jr(kT9)},
      {"jr.hb $25", jr_hb(kT9)},
      {"jalr $25", jalr(kT9)},
      {"jalr $8, $25", jalr(kT0, kT9)},
      {"b .", kBranchSelf},
      {"b .+12", b(2)},
      {"bal .-4", bal(-2)},
      {"ehb", kEhb},
      {"sync", kSync},
      {"eret", kEret},
      {"deret", kDeret},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.first);
  const std::vector<uint32_t> words = assembled(lines);
  // The loop below pairs words with cases by index, so a missing or extra word must end the test
  // here.
  ASSERT_EQ(words.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(words[i], cases[i].second) << cases[i].first << std::hex << ": assembler 0x" << words[i] << ", encoder 0x"
                                         << cases[i].second;
}

TEST(BenchMips, ControlTransfersAndMemoryAccessesDecoded) {
  using namespace bench::mips;
  struct Case {
    std::string text;
    Transfer kind;
    unsigned link, reg;
    bool hazard_barrier;
    MemOp mem;
  };
  // `link` is the register that receives the return address, 0 for none, and `mem` gives size,
  // store and partial. The addu writes $31 without being a transfer. The conditional linking
  // branches report $31 although they may not be taken. `cache` uses load-style addressing but
  // counts as no memory access.
  const std::vector<Case> cases = {
      {"addu $31, $8, $9", Transfer::None, 0, 0, false, {}},
      {"jr $31", Transfer::JumpRegister, 0, kRa, false, {}},
      {"jr.hb $8", Transfer::JumpRegister, 0, kT0, true, {}},
      {"jalr $25", Transfer::JumpRegister, kRa, kT9, false, {}},
      {"jalr $8, $25", Transfer::JumpRegister, kT0, kT9, false, {}},
      {"jalr.hb $25", Transfer::JumpRegister, kRa, kT9, true, {}},
      {"j .", Transfer::Jump, 0, 0, false, {}},
      {"jal .", Transfer::Jump, kRa, 0, false, {}},
      {"b .", Transfer::Branch, 0, 0, false, {}},
      {"bal .", Transfer::Branch, kRa, 0, false, {}},
      {"bgezal $8, .", Transfer::Branch, kRa, 0, false, {}},
      {"bltzall $8, .", Transfer::Branch, kRa, 0, false, {}},
      {"bgez $8, .", Transfer::Branch, 0, 0, false, {}},
      {"bnel $8, $9, .", Transfer::Branch, 0, 0, false, {}},
      {"blez $8, .", Transfer::Branch, 0, 0, false, {}},
      {"eret", Transfer::ExceptionReturn, 0, 0, false, {}},
      {"mtc0 $8, $12", Transfer::None, 0, 0, false, {}},
      {"lw $8, 0($9)", Transfer::None, 0, 0, false, {4, false, false}},
      {"lhu $8, 0($9)", Transfer::None, 0, 0, false, {2, false, false}},
      {"lwr $8, 0($9)", Transfer::None, 0, 0, false, {4, false, true}},
      {"sb $8, 0($9)", Transfer::None, 0, 0, false, {1, true, false}},
      {"sc $8, 0($9)", Transfer::None, 0, 0, false, {4, true, false}},
      {"swl $8, 0($9)", Transfer::None, 0, 0, false, {4, true, true}},
      {"cache 0x10, 0($9)", Transfer::None, 0, 0, false, {}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  const std::vector<uint32_t> words = assembled(lines);
  ASSERT_EQ(words.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const ControlFlow f = decode_control(words[i]);
    EXPECT_EQ(f.kind, cases[i].kind);
    EXPECT_EQ(f.link, cases[i].link);
    // `reg` is compared only for register jumps, as the table's 0 for the other kinds is just a
    // filler.
    if (f.kind == Transfer::JumpRegister) {
      EXPECT_EQ(f.reg, cases[i].reg);
    }
    EXPECT_EQ(f.hazard_barrier, cases[i].hazard_barrier);
    const MemOp m = decode_mem(words[i]);
    EXPECT_EQ(m.size, cases[i].mem.size);
    EXPECT_EQ(m.store, cases[i].mem.store);
    EXPECT_EQ(m.partial, cases[i].mem.partial);
  }
  EXPECT_TRUE(is_branch_self(kBranchSelf, 0x80060000));
  // An offset of 0 leads to the delay slot at pc + 4. A branch to itself needs an offset of -1.
  EXPECT_FALSE(is_branch_self(b(0), 0x80060000));
  // KSEG0 and KSEG1 addresses lose their top three bits. The last two values lie just outside
  // those segments, 0xC0000000 above and 0x7FFFFFFF below, and must come back unchanged.
  EXPECT_EQ(physical(0x80060000), 0x00060000u);
  EXPECT_EQ(physical(0xB8020014), 0x18020014u);
  EXPECT_EQ(physical(0xC0000000), 0xC0000000u);
  EXPECT_EQ(physical(0x7FFFFFFF), 0x7FFFFFFFu);
}

// --- arrivals at watched addresses ------------------------------------------------------

TEST(BenchArrivals, TheInstructionThatBroughtControlThere) {
  // `target` counts its laps in s0 and sends each lap back to itself by
  // another road; `mid` is reached inside a block.
  Guest g = assemble(R"(
    .globl start
  start: li $16, 0
    li $31, 0x1234
    .globl mid
  mid: li $17, 7
    b pre
    nop
    .globl pre
  pre: bnez $16, halt   # s0 is 0: not taken
    nop
    .globl target
  target: addiu $16, $16, 1
    li $8, 1
    beq $16, $8, r_jr
    li $8, 2
    beq $16, $8, r_jalr
    li $8, 3
    beq $16, $8, r_bal
    li $8, 4
    beq $16, $8, r_j
    li $8, 5
    beq $16, $8, r_jrhb
    li $8, 6
    beq $16, $8, r_b
    nop
    .globl halt
  halt: b halt
    nop
  r_jr: la $25, target
    .globl jr_at
  jr_at: jr $25
    nop
  r_jalr: la $25, target
    .globl jalr_at
  jalr_at: jalr $25
    li $17, 8
  r_bal:
    .globl bal_at
  bal_at: bal target
    nop
  r_j:
    .globl j_at
  j_at: j target
    nop
  r_jrhb: la $25, target
    .globl jrhb_at
  jrhb_at: jr.hb $25
    nop
  r_b:
    .globl b_at
  b_at: b target
    nop
  )");
  using bench::Arrival;
  using bench::mips::Transfer;
  using Via = Arrival::Via;
  // One row per expected arrival, in order. `s0` is the count on arrival, before the increment at
  // `target`, so the first time there shows 0 and the jump by `jr_at` shows 1.
  struct Want {
    Via via;
    const char* to;
    const char* pc;  // label, or "" for mid - 4
    uint32_t s0;     // laps counted
    Transfer kind;
    unsigned link, reg;
    bool hb;
  } want[] = {
      {Via::FallThrough, "mid", "", 0, Transfer::None, 0, 0, false},
      {Via::FallThrough, "target", "pre", 0, Transfer::Branch, 0, 0, false},  // bnez not taken
      {Via::Transfer, "target", "jr_at", 1, Transfer::JumpRegister, 0, 25, false},
      {Via::Transfer, "target", "jalr_at", 2, Transfer::JumpRegister, 31, 25, false},
      {Via::Transfer, "target", "bal_at", 3, Transfer::Branch, 31, 0, false},
      {Via::Transfer, "target", "j_at", 4, Transfer::Jump, 0, 0, false},
      {Via::Transfer, "target", "jrhb_at", 5, Transfer::JumpRegister, 0, 25, true},
      {Via::Transfer, "target", "b_at", 6, Transfer::Branch, 0, 0, false},
      {Via::RunStart, "target", nullptr, 6, Transfer::None, 0, 0, false},  // the second run
  };
  Board b(16u << 20);
  // Both watches are set before the run. `mid` is not a branch target, so it tests an arrival in
  // the middle of straight-line code.
  b.watch_arrivals(g.at("mid"));
  b.watch_arrivals(g.at("target"));
  boot(b, g, g.at("start"));
  ASSERT_EQ(b.run(10000).reason, StopReason::Halt);
  // The second run starts at `target`, where 6 becomes 7. That matches none of the roads, so the
  // guest goes straight to `halt` and adds exactly one arrival.
  b.set_gpr(kS0, 6);
  ASSERT_EQ(b.run(10000, g.at("target")).reason, StopReason::Halt);

  const auto& got = b.arrivals();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("arrival " + std::to_string(i));
    const Arrival& a = got[i];
    const Want& w = want[i];
    EXPECT_EQ(a.via, w.via);
    EXPECT_EQ(a.to, g.at(w.to));
    EXPECT_EQ(a.gpr_after[kS0], w.s0);
    // Nothing in the guest led to a run's first instruction, so there is no pc, word or transfer
    // to compare, and the row's null label must not be dereferenced.
    if (w.via == Via::RunStart) continue;
    // The instruction before `mid` has no label, hence the empty string. For the untaken bnez the
    // expected pc is the branch itself, although its delay slot was the last instruction to
    // execute.
    const uint32_t pc = *w.pc ? g.at(w.pc) : g.at("mid") - 4;
    EXPECT_EQ(a.pc, pc) << std::hex << a.pc;
    EXPECT_EQ(a.word, b.read32(pc));
    EXPECT_EQ(a.control.kind, w.kind);
    EXPECT_EQ(a.control.link, w.link);
    EXPECT_EQ(a.control.hazard_barrier, w.hb);
    if (w.kind == Transfer::JumpRegister) {
      EXPECT_EQ(a.control.reg, w.reg);
      // The jump register still holds its target on arrival, which ties the recorded registers to
      // this very jump.
      EXPECT_EQ(a.gpr_after[w.reg], g.at("target"));
    }
    // Fall-through rows skip the return address test: the block that leads into `mid` sets ra
    // itself, with no link involved.
    if (w.via != Via::Transfer) continue;
    // ra: written with the return address by the linking ones, untouched by the others.
    if (w.link)
      EXPECT_EQ(a.gpr_after[31], pc + 8);
    else
      EXPECT_EQ(a.gpr_after[31], a.gpr_before[31]);
    // The reverse of the test above: a linking transfer must have changed ra, and for a plain one
    // ra must not happen to equal pc + 8. Otherwise the two outcomes could not be told apart.
    EXPECT_NE(a.gpr_after[31], w.link ? a.gpr_before[31] : pc + 8);
  }
  // The GPRs before are those at the start of the block holding pc: `mid`'s
  // block set ra itself; jalr's delay slot set s1.
  EXPECT_EQ(got[0].gpr_before[31], 0u);
  EXPECT_EQ(got[0].gpr_after[31], 0x1234u);
  // `mid` loads s1 with 7, so 0 here shows that the registers were taken before the instruction at
  // the watched address ran.
  EXPECT_EQ(got[0].gpr_after[17], 0u);
  // Row 3 is the jalr, whose delay slot loads s1 with 8. The slot has already executed on arrival,
  // but its effect is not in the earlier snapshot.
  EXPECT_EQ(got[3].gpr_after[17], 8u);
  EXPECT_NE(got[3].gpr_before[17], 8u);
}

// --- UART line status: holding register and transmitter ----------------------------------

TEST(BenchUart, HoldingRegisterEmptiesBeforeTheTransmitter) {
  // One read before any store, then eight reads after a word store and eight
  // after a byte store, each read value saved at 0x80100000 on.
  Guest g = assemble(R"(
    lui $8, 0xb802
    lui $9, 0x8010
    lw $10, 0x14($8)
    sw $10, 0($9)
    addiu $9, $9, 4
    sw $0, 0($8)
    li $11, 8
  1: lw $10, 0x14($8)
    sw $10, 0($9)
    addiu $11, $11, -1
    bnez $11, 1b
    addiu $9, $9, 4
    sb $0, 0($8)
    lw $10, 0x0c($8)    # another register: no line status read
    li $11, 8
  2: lw $10, 0x14($8)
    sw $10, 0($9)
    addiu $11, $11, -1
    bnez $11, 2b
    addiu $9, $9, 4
    .globl halt
  halt: b halt
    nop
  )");
  // After a store, the first `thre` reads give 0x00, reads up to `temt` give 0x20 and later ones
  // 0x60. {1, 4} reads 00, 20, 20, 20 and then 60 four times. {2, 9} is still at 0x20 after all
  // eight reads, so the next store arrives before the transmitter has emptied.
  struct Case {
    unsigned thre, temt;
  } cases[] = {{0, 0}, {0, 3}, {1, 4}, {2, 2}, {3, 7}, {8, 8}, {2, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE("THRE after " + std::to_string(c.thre) + " reads, TEMT after " + std::to_string(c.temt));
    Board b(16u << 20);
    b.set_uart_line_status(c.thre, c.temt);
    boot(b, g);
    ASSERT_EQ(b.run(10000).reason, StopReason::Halt);
    // The read before any store finds the UART idle.
    std::vector<uint32_t> want{0x60};
    // Both stores expect the same sequence, so the second must restart the count wherever the
    // first had got to. The guest's read of 0x0c in between must not use up a step, or the second
    // sequence would be one short.
    for (int store = 0; store < 2; ++store)
      for (unsigned k = 1; k <= 8; ++k) want.push_back(k <= c.thre ? 0x00 : k <= c.temt ? 0x20 : 0x60);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < want.size(); ++i) got.push_back(b.read32(0x80100000 + 4 * i));
    EXPECT_EQ(got, want);
  }
  Board b(16u << 20);
  // The transmitter cannot be empty before the holding register, so a second count below the first
  // is rejected.
  EXPECT_THROW(b.set_uart_line_status(3, 2), std::invalid_argument);
}

// --- CP0 accesses recorded and values presented -------------------------------------------

TEST(BenchCp0, WritesRecordedAndChosenValuesPresentedToReads) {
  Guest g = assemble(R"(
    .globl begin
  begin: mfc0 $8, $16, 0    # Config: presented
    move $12, $8
    li $9, 0x55
    .globl count
  count: mtc0 $9, $9, 0     # Count: ignored by the engine
    .globl compare
  compare: mtc0 $0, $11, 0
    .globl status
  status: mfc0 $10, $12, 0  # not presented: the engine's
    .globl config
  config: mtc0 $8, $16, 0
    .globl config1
  config1: mfc0 $13, $16, 1 # presented
    .globl zero
  zero: mfc0 $0, $16, 0     # to $zero: nothing to present
    .globl end
  end: mfc0 $14, $16, 0     # outside the range: the engine's
    ehb
    .globl halt
  halt: b halt
    nop
  )");
  // Two different values, so that presenting the wrong select of register 16 shows up.
  constexpr uint32_t kShown = 0x80048483, kShown1 = 0x9EE3519E;
  Board b(16u << 20);
  boot(b, g);
  // Taken before recording and presenting are set up, so these are the engine's own values to
  // compare against.
  const bench::Cp0 engine = b.read_cp0();
  // If the two were equal, the tests below could not tell a presented value from the engine's.
  ASSERT_NE(engine.config, kShown);
  b.record_cp0(g.at("begin"), g.at("end"));
  b.present_cp0(16, 0, kShown);
  b.present_cp0(16, 1, kShown1);
  ASSERT_EQ(b.run(1000).reason, StopReason::Halt);
  // The guest copies $8 to $12 in the instruction right after the mfc0, so the presented value
  // must already be in place by then.
  EXPECT_EQ(b.gpr(12), kShown);
  EXPECT_EQ(b.gpr(13), kShown1);
  EXPECT_EQ(b.gpr(10), engine.status);
  EXPECT_EQ(b.gpr(14) & ~7u, engine.config & ~7u) << "outside the range the engine's Config is read";
  // The guest writes the presented Config back at `config`. Of that write only K0 sticks, so the
  // later read outside the range gives 3 (0x80048483 & 7) in the low bits and the engine's value
  // elsewhere.
  EXPECT_EQ(b.gpr(14) & 7u, kShown & 7u) << "K0 is the one field the engine takes";
  EXPECT_EQ(b.read_cp0().count, engine.count);

  // For a write, `value` is the source register's content; for a read, it is what the destination
  // holds afterwards. The read into $zero is therefore recorded as 0 although a Config value is
  // presented.
  struct Want {
    const char* at;
    bool write;
    unsigned reg, sel;
    uint32_t value;
  } want[] = {
      {"begin", false, 16, 0, kShown},  {"count", true, 9, 0, 0x55},      {"compare", true, 11, 0, 0},
      {"status", false, 12, 0, engine.status}, {"config", true, 16, 0, kShown}, {"config1", false, 16, 1, kShown1},
      {"zero", false, 16, 0, 0},
  };
  const auto& got = b.cp0_accesses();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].at);
    EXPECT_EQ(got[i].pc, g.at(want[i].at));
    EXPECT_EQ(got[i].write, want[i].write);
    EXPECT_EQ(got[i].reg, want[i].reg);
    EXPECT_EQ(got[i].sel, want[i].sel);
    EXPECT_EQ(got[i].value, want[i].value) << std::hex << got[i].value;
  }

  // A presented read at the range's last instruction, and one in a delay
  // slot whose branch leaves the range: both served before the next instruction.
  Guest ds = assemble(R"(
    .globl begin
  begin: b 1f
    mfc0 $8, $16, 0
    nop
    nop
  1: move $12, $8
    mfc0 $9, $16, 0
    move $13, $9
    .globl halt
  halt: b halt
    nop
  )");
  // Offset 4 is the mfc0 in the delay slot and offset 20 the one after the branch target. The
  // range ends right after `last`, so the first round covers only the delay-slot read and the
  // second covers both.
  for (uint32_t last : {ds.at("begin") + 4, ds.at("begin") + 20}) {
    SCOPED_TRACE(last);
    Board cut(16u << 20);
    boot(cut, ds);
    cut.record_cp0(ds.at("begin"), last + 4);
    cut.present_cp0(16, 0, kShown);
    ASSERT_EQ(cut.run(1000).reason, StopReason::Halt);
    EXPECT_EQ(cut.gpr(12), kShown);
    // With the shorter range the second mfc0 is outside and gets the engine's Config.
    EXPECT_EQ(cut.gpr(13), last == ds.at("begin") + 20 ? kShown : engine.config);
    // Asserted first because back() on an empty vector is undefined. The last recorded access is
    // the read at `last` in both rounds.
    ASSERT_FALSE(cut.cp0_accesses().empty());
    EXPECT_EQ(cut.cp0_accesses().back().value, kShown);
  }
}

}  // namespace
