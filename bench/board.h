// The emulator bench: a stand-in for the board, its boot monitor and its UART,
// built on the Unicorn engine. Addresses given to and returned by the bench are
// the guest's virtual addresses (KSEG0 0x8xxxxxxx, KSEG1 0xAxxxxxxx); the engine
// folds both segments onto the same physical RAM, mapped from physical 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/elf.h"
#include "bench/guard.h"
#include "bench/mips.h"
#include "bench/uart.h"

namespace bench {

// The board's addresses, stated here on their own and not taken from
// image/layout.h: a board model that read the product's numbers would agree
// with the product when they are wrong.
constexpr uint32_t kLoadAddress = 0x80060000;
constexpr uint32_t kLinkAddress = 0x81800000;
constexpr uint32_t kUartPhys = 0x18020000;
constexpr uint32_t kUartBase = 0xB8020000;  // KSEG1 view of the UART
// A board's RAM unless told otherwise: room for the load region, the link
// region and the largest probability array.
constexpr uint32_t kDefaultRamBytes = 64u << 20;

// One executed `cache` instruction.
struct CacheOp {
  uint32_t pc;
  unsigned op;    // the instruction's op field (bits 20..16): 0x15 Hit_Writeback_Inv_D, 0x10 Hit_Invalidate_I
  uint32_t addr;  // effective address: base register + offset
};

enum class StopReason {
  Address,  // reached a stop address (add_stop)
  Halt,     // reached a branch to itself
  Budget,   // the instruction budget ran out
  Fault,    // the engine raised an error (unmapped access, exception, ...)
  Guard,    // a load or store outside the regions the memory guard allows (Board::guard)
};

struct RunResult {
  StopReason reason;
  uint32_t pc;            // where execution stopped
  uint64_t instructions;  // executed in this run (counted per translated block)
  std::string error;      // engine's message for Fault, the violation for Guard
};

const char* to_string(StopReason r);

// CP0 registers as the guest reads them with mfc0.
struct Cp0 {
  uint32_t status, cause, config, count, compare, watchlo, watchhi;
};

// One mfc0 or mtc0 executed inside a range given to Board::record_cp0.
struct Cp0Access {
  uint32_t pc;
  bool write;          // mtc0; otherwise mfc0
  unsigned reg, sel;   // the CP0 register
  uint32_t value;      // written (the source GPR), or read (as the destination GPR got it)
};

// How control reached a watched address (Board::watch_arrivals).
struct Arrival {
  enum class Via {
    RunStart,     // a run began there
    FallThrough,  // from the instruction before it (a branch not taken included)
    Transfer,     // a branch, jump or exception return whose target it was
  } via;
  uint32_t to;                // the watched address
  // Transfer: the branch or jump. FallThrough: the instruction before `to`,
  // or the branch not taken whose delay slot that is. RunStart: 0.
  uint32_t pc;
  uint32_t word;              // the instruction at pc
  mips::ControlFlow control;  // its decoding
  std::array<uint32_t, 32> gpr_before;  // GPRs at the start of the block that holds pc
  std::array<uint32_t, 32> gpr_after;   // GPRs on arrival, before the instruction at `to` runs
};

class Board {
 public:
  // RAM from physical 0 for ram_bytes, the UART at physical 0x18020000.
  explicit Board(uint32_t ram_bytes = kDefaultRamBytes);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- memory (host side; no guest instruction runs) ---
  void write(uint32_t vaddr, std::span<const uint8_t> bytes);
  std::vector<uint8_t> read(uint32_t vaddr, uint32_t n) const;
  uint32_t read32(uint32_t vaddr) const;  // big-endian word
  void write32(uint32_t vaddr, uint32_t value);
  void fill(uint32_t vaddr, uint32_t n, uint8_t byte);
  uint8_t* host(uint32_t vaddr);  // direct pointer into RAM (KSEG0/KSEG1 address)
  uint32_t ram_bytes() const;

  // --- registers ---
  // `reg` takes Unicorn's UC_MIPS_REG_* ids (GPRs, PC, UC_MIPS_REG_CP0_STATUS).
  uint32_t reg(int reg) const;
  void set_reg(int reg, uint32_t value);
  uint32_t gpr(unsigned n) const;  // $0..$31
  void set_gpr(unsigned n, uint32_t value);

  // Reads CP0 from inside the guest: runs a short mfc0 sequence placed in
  // scratch RAM, then restores the GPRs and PC. Use at a stop.
  Cp0 read_cp0();
  // Writes Cause, Config (K0 only is writable), Count, Compare, WatchLo,
  // WatchHi from inside the guest, and Status through the register API.
  // The engine's timer is compiled out: Count and Compare ignore writes and
  // never change.
  void write_cp0(const Cp0& values);

  // --- the boot monitor's side ---
  // Places the image at `at` (default the load address) and sets a0..a3 and
  // PC = at, as the boot monitor does before its jump.
  void place_image(std::span<const uint8_t> image, std::array<uint32_t, 4> boot_words,
                   uint32_t at = kLoadAddress);

  // --- observation ---
  // Stop when the PC reaches `addr` for the `hit`-th time (1 = first time).
  void add_stop(uint32_t addr, unsigned hit = 1);
  // Call `fn` each time the PC reaches `addr`, before that instruction runs.
  void on_exec(uint32_t addr, std::function<void(Board&)> fn);
  // Record every `cache` instruction executed inside [begin, end).
  void record_cache_ops(uint32_t begin, uint32_t end);
  const std::vector<CacheOp>& cache_ops() const;
  // Record whether `sync` is executed inside [begin, end); addresses in order.
  const std::vector<uint32_t>& syncs() const;

  // Record every mfc0 and mtc0 executed inside [begin, end), with its value.
  // The engine holds Config's bits but K0 read-only and ignores Count and
  // Compare writes: the record shows what the code wrote all the same.
  void record_cp0(uint32_t begin, uint32_t end);
  const std::vector<Cp0Access>& cp0_accesses() const;
  // An mfc0 of (reg, sel) inside a recorded range reads `value` in place of
  // the engine's register: the bench sets its destination before the next
  // instruction runs.
  void present_cp0(unsigned reg, unsigned sel, uint32_t value);

  // Record how control reaches `addr`, each time it does: the instruction
  // that brought it there and the GPRs around it. While an address is
  // watched, every block start reads the GPRs: meant for short runs.
  void watch_arrivals(uint32_t addr);
  const std::vector<Arrival>& arrivals() const;

  // --- per-range instruction counts ---
  // Counts, from the block hook, the instructions executed inside each
  // [begin, end) of the following runs (ranges may overlap); a new call
  // replaces the ranges and zeroes the counts. Exact for blocks that run to
  // their end, i.e. all but the one where a run stops.
  void count_ranges(std::vector<std::pair<uint32_t, uint32_t>> ranges);
  const std::vector<uint64_t>& range_counts() const;
  // --- end of per-range instruction counts ---

  const std::vector<UartEvent>& uart_events() const;
  std::string console() const;  // bytes stored to the transmit register, low 8 bits each
  // The line status register's two transmit bits apart (Uart::set_line_status).
  void set_uart_line_status(unsigned thre_reads, unsigned temt_reads);
  // Both bits together after `n` reads: set_uart_line_status(n, n).
  void set_uart_busy_reads(unsigned n);

  // Run from `start` (default: the current PC) until a stop address, a halt,
  // the budget or a fault. A halt is a branch to itself anywhere in RAM.
  RunResult run(uint64_t budget = 4'000'000'000ull, std::optional<uint32_t> start = {});

  // Calls the routine at `addr` as the o32 ABI does: the first four words in
  // a0..a3, the rest on the stack from sp+16, ra at a stop address. Returns v0.
  // Throws std::runtime_error when the routine does not return within budget.
  struct CallResult {
    RunResult run;
    uint32_t v0;
  };
  CallResult call(uint32_t addr, std::span<const uint32_t> args, uint32_t sp,
                  uint64_t budget = 100'000'000);

  // --- memory guard ---
  // Checks every access of the following runs against `phases` (in order, as
  // bench/guard.h describes them); an empty list turns the guard off.
  // Host-side accesses and the CP0 stubs are never checked.
  void guard(std::vector<GuardPhase> phases);
  const std::optional<GuardViolation>& guard_violation() const;  // of the last run
  // --- end of memory guard ---

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
