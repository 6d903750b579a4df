#include "bench/board.h"

#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bench/mips.h"

namespace bench {

using mips::kBranchSelf;

// Engine: KSEG0 and KSEG1 fold onto one physical map (a second map at 0xA0000000 is refused as an overlap), so 0x80060000 and 0xA0060000 run the same bytes.

namespace {

constexpr uint32_t kScratchRead = 0x80001000;    // read_cp0's stub
constexpr uint32_t kScratchWrite = 0x80001100;   // write_cp0's stub
constexpr uint32_t kScratchData = 0x80001800;    // words the stubs load and store
constexpr uint32_t kCallReturn = 0x80001FF0;     // ra for call(): a branch to itself
constexpr uint64_t kNeverExit = 0xFFFFFFFFull;   // `until` no PC can equal

// (rd, sel) of the CP0 registers in Cp0's member order.
constexpr std::array<std::pair<unsigned, unsigned>, 7> kCp0Regs{
    {{12, 0}, {13, 0}, {16, 0}, {9, 0}, {11, 0}, {18, 0}, {19, 0}}};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("bench: ") + what + ": " + uc_strerror(err));
}

}  // namespace

const char* to_string(StopReason r) {
  switch (r) {
    case StopReason::Address: return "address";
    case StopReason::Halt: return "halt";
    case StopReason::Budget: return "budget";
    case StopReason::Fault: return "fault";
    case StopReason::Guard: return "guard";
  }
  return "?";
}

struct Board::Impl final : Guard::Cpu {
  uc_engine* uc = nullptr;
  uint8_t* ram = nullptr;
  uint32_t ram_bytes = 0;

  // One code hook per watched address: stops and on_exec callbacks share it.
  struct Point {
    Impl* owner_impl;
    uint32_t addr;
    unsigned arrivals = 0;
    std::vector<unsigned> stop_hits;
    std::vector<std::function<void(Board&)>> calls;
    uc_hook hook{};
  };
  std::map<uint32_t, std::unique_ptr<Point>> points;
  Board* owner = nullptr;

  struct Range {
    uint32_t begin, end;
    uc_hook hook{};
    Impl* owner = nullptr;
  };
  std::vector<std::unique_ptr<Range>> recorded;
  std::vector<CacheOp> cache_ops;
  std::vector<uint32_t> syncs;

  Uart uart;

  // CP0 accesses (record_cp0, present_cp0).
  std::vector<std::unique_ptr<Range>> cp0_ranges;
  std::vector<Cp0Access> cp0_log;
  std::map<std::pair<unsigned, unsigned>, uint32_t> presented;
  struct PendingRead {
    uint32_t pc;
    unsigned rt;
    std::optional<uint32_t> value;  // presented
    size_t entry;                   // in cp0_log
  };
  std::optional<PendingRead> pending_read;

  // Arrivals (watch_arrivals): the block before the current one, and the GPRs
  // at both blocks' starts.
  bool watching = false;
  uint32_t prev_block_pc = 0, prev_block_size = 0;
  std::array<uint32_t, 32> block_gprs{}, prev_block_gprs{};
  std::vector<Arrival> arrivals;

  // State of the current run, kept by the block hook.
  uint64_t budget = 0;
  uint64_t executed = 0;       // including the whole current block
  uint64_t before_block = 0;   // executed before the current block
  uint32_t block_pc = 0, block_size = 0;
  uint32_t uart_scan = 0;      // next instruction of the block a UART access may be
  std::optional<StopReason> reason;
  uint32_t stop_pc = 0;
  std::string fault_detail;
  std::optional<uint32_t> fault_pc;

  // The arrival at a stop address is counted once, not again when a run resumes there.
  std::optional<uint32_t> resume_at;
  std::optional<uint32_t> skip_at;  // the resumed-at stop, not counted again on this run's first arrival

  uc_hook block_hook{}, invalid_hook{}, exception_hook{};

  // Per-range instruction counts (count_ranges).
  std::vector<std::pair<uint32_t, uint32_t>> counted;
  std::vector<uint64_t> counts;

  uint32_t phys(uint32_t vaddr, uint32_t n) const {
    uint32_t p = mips::physical(vaddr);
    if (p > ram_bytes || n > ram_bytes - p) {
      char buf[96];
      snprintf(buf, sizeof buf, "bench: 0x%08x+0x%x is outside RAM", vaddr, n);
      throw std::out_of_range(buf);
    }
    return p;
  }
  uint32_t word_at(uint32_t vaddr) const {
    uint32_t p = mips::physical(vaddr);
    return p <= ram_bytes - 4 ? be32(ram + p) : 0;
  }
  uint32_t word(uint32_t vaddr) const override { return word_at(vaddr); }
  uint32_t gpr(unsigned n) const override {  // during a run: current at hooks and accesses
    uint32_t v = 0;
    uc_reg_read(uc, UC_MIPS_REG_0 + int(n), &v);
    return v;
  }
  void set_gpr(unsigned n, uint32_t v) { uc_reg_write(uc, UC_MIPS_REG_0 + int(n), &v); }
  void stop(StopReason r, uint32_t pc) {
    if (reason) return;
    reason = r;
    stop_pc = pc;
    uc_emu_stop(uc);
  }

  static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* s = static_cast<Impl*>(user);
    uint32_t pc = uint32_t(address);
    s->serve_read();
    if (s->watching) {
      s->prev_block_pc = s->block_pc;
      s->prev_block_size = s->block_size;
      s->prev_block_gprs = s->block_gprs;
      s->block_gprs = s->gprs();
    }
    s->before_block = s->executed;
    s->block_pc = pc;
    s->block_size = size;
    s->uart_scan = 0;
    // Halt: `b .` or `j .` as the first word of a block.
    if (mips::is_branch_self(s->word_at(pc), pc)) return s->stop(StopReason::Halt, pc);
    uint64_t n = size / 4;
    if (s->executed + n > s->budget) return s->stop(StopReason::Budget, pc);
    s->executed += n;
    for (size_t i = 0; i < s->counted.size(); ++i) {  // per-range counts
      uint32_t b = std::max(pc, s->counted[i].first), e = std::min(pc + size, s->counted[i].second);
      if (b < e) s->counts[i] += (e - b) / 4;
    }
  }

  static void on_point(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* p = static_cast<Point*>(user);
    Impl* s = p->owner_impl;
    const bool skip = s->skip_at == uint32_t(address);
    s->skip_at.reset();
    if (skip) return;
    ++p->arrivals;
    for (auto& fn : p->calls) fn(*s->owner);
    for (unsigned hit : p->stop_hits)
      if (hit == p->arrivals) return s->stop(StopReason::Address, p->addr);
  }

  std::array<uint32_t, 32> gprs() const {
    static const std::array<int, 32> ids = [] {
      std::array<int, 32> a{};
      for (int i = 0; i < 32; ++i) a[i] = UC_MIPS_REG_0 + i;
      return a;
    }();
    std::array<uint32_t, 32> v{};
    std::array<void*, 32> ptrs{};
    for (int i = 0; i < 32; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc, const_cast<int*>(ids.data()), ptrs.data(), 32);
    return v;
  }

  // The instruction that brought control to `to`, from the block hook's view:
  // a watched address reached by a transfer starts a block, and the block
  // before it ends with the transfer's delay slot (an exception return has none).
  Arrival arrival(uint32_t to) const {
    Arrival a{};
    a.to = to;
    a.gpr_after = gprs();
    if (block_pc != to) {  // inside the current block
      a.via = Arrival::Via::FallThrough;
      a.pc = to - 4;
      a.gpr_before = block_gprs;
    } else if (prev_block_size == 0) {
      a.via = Arrival::Via::RunStart;
      return a;
    } else {
      const uint32_t last = prev_block_pc + prev_block_size - 4;
      a.gpr_before = prev_block_gprs;
      a.via = Arrival::Via::FallThrough;
      a.pc = last;
      if (mips::decode_control(word_at(last)).kind == mips::Transfer::ExceptionReturn) {
        a.via = Arrival::Via::Transfer;
      } else if (prev_block_size >= 8) {
        const uint32_t br = last - 4, w = word_at(br);
        const mips::ControlFlow f = mips::decode_control(w);
        bool taken = f.kind == mips::Transfer::JumpRegister;
        if (f.kind == mips::Transfer::Branch) taken = mips::branch_target(w, br) == to;
        if (f.kind == mips::Transfer::Jump) taken = mips::jump_target(w, br) == to;
        if (taken) {
          a.via = Arrival::Via::Transfer;
          a.pc = br;
        } else if (f.kind != mips::Transfer::None) {
          a.pc = br;  // not taken: on past its delay slot
        }
      }
    }
    a.word = word_at(a.pc);
    a.control = mips::decode_control(a.word);
    return a;
  }

  // An mfc0's destination as the guest gets it, set (when presented) before
  // the next instruction runs: that one's code hook, or the next block's.
  void serve_read() {
    if (!pending_read) return;
    const PendingRead r = *pending_read;
    pending_read.reset();
    if (r.value) set_gpr(r.rt, *r.value);
    cp0_log[r.entry].value = gpr(r.rt);
  }

  // Hooked over a recorded range and the one instruction after it, which
  // may follow an mfc0 at the range's end.
  static void on_cp0(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* range = static_cast<Range*>(user);
    Impl* s = range->owner;
    const uint32_t pc = uint32_t(address);
    s->serve_read();
    if (pc >= range->end) return;
    const uint32_t w = s->word_at(pc);
    if (mips::is_mtc0(w)) {
      s->cp0_log.push_back({pc, true, mips::rd(w), mips::sel(w), s->gpr(mips::rt(w))});
    } else if (mips::is_mfc0(w)) {
      s->cp0_log.push_back({pc, false, mips::rd(w), mips::sel(w), 0});
      std::optional<uint32_t> v;
      if (auto it = s->presented.find({mips::rd(w), mips::sel(w)}); it != s->presented.end()) v = it->second;
      if (mips::rt(w) != 0) s->pending_read = PendingRead{pc, mips::rt(w), v, s->cp0_log.size() - 1};
    }
  }

  static void on_recorded(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* s = static_cast<Impl*>(user);
    uint32_t pc = uint32_t(address);
    uint32_t w = s->word_at(pc);
    if (mips::is_cache(w)) {
      s->cache_ops.push_back({pc, mips::rt(w), s->gpr(mips::rs(w)) + mips::simm(w)});
    } else if (mips::is_sync(w)) {
      s->syncs.push_back(pc);
    }
  }

  // The engine's PC inside an MMIO or invalid-access callback can be the start
  // of the block; the accessing instruction is found in the block by decoding:
  // the first load or store after the previous such access whose base + offset
  // is this address (GPRs are current: the engine saves them before accesses).
  uint32_t access_pc(uint32_t vaddr, unsigned size, bool store) {
    for (uint32_t i = uart_scan; i < block_size / 4; ++i) {
      uint32_t pc = block_pc + 4 * i;
      uint32_t w = word_at(pc);
      mips::MemOp m = mips::decode_mem(w);
      if (m.size == 0 || m.store != store) continue;
      uint32_t ea = gpr(mips::rs(w)) + mips::simm(w);
      bool hit = m.partial ? (ea & ~3u) == (vaddr & ~3u) : (ea == vaddr && m.size == size);
      // The UART is reached through either segment.
      if (!hit && vaddr >= kUartPhys && vaddr < kUartPhys + 0x1000)
        hit = m.partial ? ((ea & 0x1FFFFFFFu) & ~3u) == (vaddr & ~3u) : ((ea & 0x1FFFFFFFu) == vaddr && m.size == size);
      if (hit) {
        uart_scan = i + 1;
        return pc;
      }
    }
    uint32_t pc = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
    return pc;
  }

  // The UART's window. The guard's access hooks have judged the access
  // before the engine calls these.
  static uint64_t uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* s = static_cast<Impl*>(user);
    uint32_t off = uint32_t(offset);
    return s->uart.read(off, size, s->access_pc(kUartPhys + off, size, false));
  }

  static void uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* s = static_cast<Impl*>(user);
    uint32_t off = uint32_t(offset);
    const uint32_t pc = s->access_pc(kUartPhys + off, size, true);
    s->uart.write(off, size, uint32_t(value), pc);
  }

  static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* s = static_cast<Impl*>(user);
    bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    char buf[96];
    snprintf(buf, sizeof buf, " (%s of %d bytes at 0x%08x)", fetch ? "fetch" : store ? "write" : "read", size,
             uint32_t(address));
    s->fault_detail = buf;
    s->fault_pc = fetch ? uint32_t(address) : s->access_pc(uint32_t(address), unsigned(size), store);
    return false;
  }

  // CPU exceptions: no guest handler runs; the run ends at the raising instruction.
  static void on_exception(uc_engine*, uint32_t intno, void* user) {
    auto* s = static_cast<Impl*>(user);
    static const std::map<uint32_t, const char*> names{
        {12, "address error on load"}, {13, "address error on store"}, {17, "syscall"}, {18, "break"},
        {19, "coprocessor unusable"}, {20, "reserved instruction"}, {21, "integer overflow"}, {22, "trap"},
        {26, "TLB miss on load"}, {27, "TLB miss on store"}};
    auto it = names.find(intno);
    char buf[96];
    snprintf(buf, sizeof buf, "CPU exception %u (%s)", intno, it == names.end() ? "other" : it->second);
    s->fault_detail = buf;
    s->stop(StopReason::Fault, s->raising_pc(intno));
  }

  // The engine's PC is not kept for exceptions. Those found while translating
  // (syscall, break, reserved instruction, coprocessor unusable) end the block;
  // the others are the block's first instruction of the kind that raises them.
  uint32_t raising_pc(uint32_t intno) const {
    uint32_t last = block_pc + (block_size ? block_size - 4 : 0);
    for (uint32_t pc = block_pc; pc < block_pc + block_size; pc += 4) {
      uint32_t w = word_at(pc), op = mips::opcode(w), fn = mips::funct(w);
      bool special = op == mips::kSpecial;
      bool hit = false;
      switch (intno) {
        case 21:  // add, sub, addi
          hit = (special && (fn == 0x20 || fn == 0x22)) || op == 0x08;
          break;
        case 22:  // tge..tne, tgei..tnei
          hit = (special && fn >= 0x30 && fn <= 0x36 && fn != 0x35) ||
                (op == mips::kRegimm && mips::rt(w) >= 0x08 && mips::rt(w) <= 0x0E);
          break;
        case 12: case 13: {  // misaligned access
          mips::MemOp m = mips::decode_mem(w);
          uint32_t ea = gpr(mips::rs(w)) + mips::simm(w);
          hit = m.size > 1 && !m.partial && m.store == (intno == 13) && ea % m.size;
          break;
        }
        default:
          return last;
      }
      if (hit) return pc;
    }
    return last;
  }

  // --- memory guard ---
  Guard guard;
  bool guard_hooked = false;  // the access hooks are in place
  uc_hook guard_write_hook{}, guard_read_hook{};

  // As access_pc, with physical addresses compared against base + offset
  // folded out of KSEG0/KSEG1, and without moving the UART's scan.
  uint32_t locate(uint32_t vaddr, unsigned size, bool store) override {
    const uint32_t p = mips::physical(vaddr);
    for (uint32_t i = uart_scan; i < block_size / 4; ++i) {
      uint32_t pc = block_pc + 4 * i;
      uint32_t w = word_at(pc);
      mips::MemOp m = mips::decode_mem(w);
      if (m.size == 0 || m.store != store) continue;
      uint32_t ea = mips::physical(gpr(mips::rs(w)) + mips::simm(w));
      if (m.partial ? (ea & ~3u) == (p & ~3u) : (ea == p && m.size == size)) return pc;
    }
    uint32_t pc = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
    return pc;
  }
  // Stops the run at an access the guard refuses.
  void guard_check(uint32_t vaddr, unsigned size, bool store) {
    if (!guard.check(vaddr, size, store, *this)) stop(StopReason::Guard, guard.violation()->pc);
  }
  static void on_guard_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    static_cast<Impl*>(user)->guard_check(uint32_t(address), unsigned(size), true);
  }
  static void on_guard_read(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    static_cast<Impl*>(user)->guard_check(uint32_t(address), unsigned(size), false);
  }
  // --- end of memory guard ---

  // Hooks added after code was translated must see that code again.
  void retranslate(uint32_t begin, uint32_t end) { uc_ctl_remove_cache(uc, begin, end); }
};

Board::Board(uint32_t ram_bytes) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.owner = this;
  if (ram_bytes == 0 || ram_bytes % 4096 || ram_bytes > kUartPhys)
    throw std::invalid_argument("bench: RAM size must be a multiple of 4 KiB below the UART");
  s.ram_bytes = ram_bytes;
  void* m = mmap(nullptr, ram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("bench: cannot allocate guest RAM");
  s.ram = static_cast<uint8_t*>(m);
  check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &s.uc), "uc_open");
  // The engine's default core (with an FPU: Status starts 0x20400004); the
  // loader uses no FPU, so the 24Kc-like cores without one behave the same.
  check(uc_mem_map_ptr(s.uc, 0, ram_bytes, UC_PROT_ALL, s.ram), "map RAM");
  check(uc_mmio_map(s.uc, kUartPhys, 0x1000, Impl::uart_read, &s, Impl::uart_write, &s), "map UART");
  check(uc_hook_add(s.uc, &s.block_hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(Impl::on_block), &s, 1, 0),
        "block hook");
  check(uc_hook_add(s.uc, &s.invalid_hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Impl::on_invalid), &s,
                    1, 0),
        "invalid-access hook");
  check(uc_hook_add(s.uc, &s.exception_hook, UC_HOOK_INTR, reinterpret_cast<void*>(Impl::on_exception), &s, 1, 0),
        "exception hook");
}

Board::~Board() {
  if (impl_->uc) uc_close(impl_->uc);
  if (impl_->ram) munmap(impl_->ram, impl_->ram_bytes);
}

// --- memory ---

void Board::write(uint32_t vaddr, std::span<const uint8_t> bytes) {
  uint32_t p = impl_->phys(vaddr, uint32_t(bytes.size()));
  if (bytes.empty()) return;
  std::memcpy(impl_->ram + p, bytes.data(), bytes.size());
  impl_->retranslate(0x80000000u | p, (0x80000000u | p) + uint32_t(bytes.size()));
}

std::vector<uint8_t> Board::read(uint32_t vaddr, uint32_t n) const {
  uint32_t p = impl_->phys(vaddr, n);
  return {impl_->ram + p, impl_->ram + p + n};
}

uint32_t Board::read32(uint32_t vaddr) const { return be32(impl_->ram + impl_->phys(vaddr, 4)); }

void Board::write32(uint32_t vaddr, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  write(vaddr, b);
}

void Board::fill(uint32_t vaddr, uint32_t n, uint8_t byte) {
  uint32_t p = impl_->phys(vaddr, n);
  std::memset(impl_->ram + p, byte, n);
  if (n) impl_->retranslate(0x80000000u | p, (0x80000000u | p) + n);
}

uint8_t* Board::host(uint32_t vaddr) { return impl_->ram + impl_->phys(vaddr, 0); }
uint32_t Board::ram_bytes() const { return impl_->ram_bytes; }

// --- registers ---

uint32_t Board::reg(int r) const {
  uint32_t v = 0;
  check(uc_reg_read(impl_->uc, r, &v), "reg_read");
  return v;
}
void Board::set_reg(int r, uint32_t value) { check(uc_reg_write(impl_->uc, r, &value), "reg_write"); }
uint32_t Board::gpr(unsigned n) const { return reg(UC_MIPS_REG_0 + int(n & 31)); }
void Board::set_gpr(unsigned n, uint32_t value) {
  if (n & 31) set_reg(UC_MIPS_REG_0 + int(n & 31), value);
}

namespace {
struct SavedCpu {
  std::array<uint32_t, 32> gpr;
  uint32_t pc, hi, lo;
};
SavedCpu save_cpu(const Board& b) {
  SavedCpu c{};
  for (unsigned i = 0; i < 32; ++i) c.gpr[i] = b.gpr(i);
  c.pc = b.reg(UC_MIPS_REG_PC);
  c.hi = b.reg(UC_MIPS_REG_HI);
  c.lo = b.reg(UC_MIPS_REG_LO);
  return c;
}
void restore_cpu(Board& b, const SavedCpu& c) {
  for (unsigned i = 1; i < 32; ++i) b.set_gpr(i, c.gpr[i]);
  b.set_reg(UC_MIPS_REG_PC, c.pc);
  b.set_reg(UC_MIPS_REG_HI, c.hi);
  b.set_reg(UC_MIPS_REG_LO, c.lo);
}
}  // namespace

// Runs a stub from scratch RAM that ends in `b .`, leaving the caller's CPU state,
// stop bookkeeping and observations as they were.
static void run_stub(Board& b, Board::Impl& s, uint32_t at, const std::vector<uint32_t>& code) {
  for (size_t i = 0; i < code.size(); ++i) b.write32(at + 4 * uint32_t(i), code[i]);
  SavedCpu cpu = save_cpu(b);
  auto resume = s.resume_at;
  Guard::Paused guard = s.guard.pause();  // the stub is the bench's, not the guest's
  RunResult r = b.run(1000, at);
  s.guard.resume(std::move(guard));
  s.resume_at = resume;
  restore_cpu(b, cpu);
  if (r.reason != StopReason::Halt || r.pc != at + 4 * uint32_t(code.size() - 2))
    throw std::runtime_error("bench: CP0 access stub did not finish: " + std::string(to_string(r.reason)) + " " +
                             r.error);
}

Cp0 Board::read_cp0() {
  using namespace mips;
  std::vector<uint32_t> code{lui(kT1, kScratchData >> 16)};
  for (size_t i = 0; i < kCp0Regs.size(); ++i) {
    code.push_back(mfc0(kT0, kCp0Regs[i].first, kCp0Regs[i].second));
    code.push_back(sw(kT0, (kScratchData & 0xFFFF) + 4 * uint32_t(i), kT1));
  }
  code.push_back(kBranchSelf);
  code.push_back(0);
  run_stub(*this, *impl_, kScratchRead, code);
  std::array<uint32_t, 7> v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = read32(kScratchData + 4 * uint32_t(i));
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

void Board::write_cp0(const Cp0& c) {
  const std::array<uint32_t, 7> v{c.status, c.cause, c.config, c.count, c.compare, c.watchlo, c.watchhi};
  using namespace mips;
  std::vector<uint32_t> code{lui(kT1, kScratchData >> 16)};
  for (size_t i = 1; i < kCp0Regs.size(); ++i) {
    write32(kScratchData + 4 * uint32_t(i), v[i]);
    code.push_back(lw(kT0, (kScratchData & 0xFFFF) + 4 * uint32_t(i), kT1));
    code.push_back(mtc0(kT0, kCp0Regs[i].first, kCp0Regs[i].second));
  }
  code.push_back(kEhb);
  code.push_back(kBranchSelf);
  code.push_back(0);
  run_stub(*this, *impl_, kScratchWrite, code);
  set_reg(UC_MIPS_REG_CP0_STATUS, c.status);
}

// --- boot monitor ---

void Board::place_image(std::span<const uint8_t> image, std::array<uint32_t, 4> boot_words, uint32_t at) {
  write(at, image);
  for (unsigned i = 0; i < 4; ++i) set_gpr(4 + i, boot_words[i]);
  set_reg(UC_MIPS_REG_PC, at);
}

// --- observation ---

static Board::Impl::Point& point(Board::Impl& s, uint32_t addr) {
  auto& p = s.points[addr];
  if (!p) {
    p = std::make_unique<Board::Impl::Point>();
    p->owner_impl = &s;
    p->addr = addr;
    check(uc_hook_add(s.uc, &p->hook, UC_HOOK_CODE, reinterpret_cast<void*>(Board::Impl::on_point), p.get(), addr,
                      addr),
          "code hook");
    s.retranslate(addr, addr + 4);
  }
  return *p;
}

void Board::add_stop(uint32_t addr, unsigned hit) {
  if (hit == 0) throw std::invalid_argument("bench: add_stop hit counts from 1");
  point(*impl_, addr).stop_hits.push_back(hit);
}

void Board::on_exec(uint32_t addr, std::function<void(Board&)> fn) { point(*impl_, addr).calls.push_back(std::move(fn)); }

void Board::record_cache_ops(uint32_t begin, uint32_t end) {
  if (end <= begin) return;
  Impl& s = *impl_;
  auto r = std::make_unique<Impl::Range>(Impl::Range{begin, end});
  check(uc_hook_add(s.uc, &r->hook, UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_recorded), &s, begin, end - 1),
        "code hook");
  s.retranslate(begin, end);
  s.recorded.push_back(std::move(r));
}

// --- per-range instruction counts ---
void Board::count_ranges(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  impl_->counts.assign(ranges.size(), 0);
  impl_->counted = std::move(ranges);
}
const std::vector<uint64_t>& Board::range_counts() const { return impl_->counts; }
// --- end of per-range instruction counts ---

const std::vector<CacheOp>& Board::cache_ops() const { return impl_->cache_ops; }
const std::vector<uint32_t>& Board::syncs() const { return impl_->syncs; }
const std::vector<UartEvent>& Board::uart_events() const { return impl_->uart.events(); }
std::string Board::console() const { return impl_->uart.console(); }
void Board::set_uart_line_status(unsigned thre_reads, unsigned temt_reads) {
  impl_->uart.set_line_status(thre_reads, temt_reads);
}
void Board::set_uart_busy_reads(unsigned n) { set_uart_line_status(n, n); }

void Board::record_cp0(uint32_t begin, uint32_t end) {
  if (end <= begin) return;
  Impl& s = *impl_;
  auto r = std::make_unique<Impl::Range>(Impl::Range{begin, end, {}, &s});
  check(uc_hook_add(s.uc, &r->hook, UC_HOOK_CODE, reinterpret_cast<void*>(Impl::on_cp0), r.get(), begin, end),
        "code hook");
  s.retranslate(begin, end + 4);
  s.cp0_ranges.push_back(std::move(r));
}
const std::vector<Cp0Access>& Board::cp0_accesses() const { return impl_->cp0_log; }
void Board::present_cp0(unsigned reg, unsigned sel, uint32_t value) { impl_->presented[{reg, sel}] = value; }

void Board::watch_arrivals(uint32_t addr) {
  Impl& s = *impl_;
  s.watching = true;
  point(s, addr).calls.push_back([&s, addr](Board&) { s.arrivals.push_back(s.arrival(addr)); });
}
const std::vector<Arrival>& Board::arrivals() const { return impl_->arrivals; }

// --- running ---

RunResult Board::run(uint64_t budget, std::optional<uint32_t> start) {
  Impl& s = *impl_;
  uint32_t pc = start.value_or(reg(UC_MIPS_REG_PC));
  s.budget = budget;
  s.executed = s.before_block = 0;
  s.block_pc = pc;
  s.block_size = 0;
  s.prev_block_size = 0;
  s.pending_read.reset();
  s.reason.reset();
  s.fault_detail.clear();
  s.fault_pc.reset();
  s.skip_at = s.resume_at == pc ? s.resume_at : std::nullopt;
  s.resume_at.reset();
  s.guard.begin_run();

  uc_err err = uc_emu_start(s.uc, pc, kNeverExit, 0, 0);

  RunResult r{};
  // Instructions of the block where the run ended that did not execute.
  auto within_block = [&](uint32_t at) {
    return at >= s.block_pc && at < s.block_pc + s.block_size ? s.before_block + (at - s.block_pc) / 4 : s.executed;
  };
  if (err != UC_ERR_OK) {
    uint32_t at = s.fault_pc.value_or(reg(UC_MIPS_REG_PC));
    r = {StopReason::Fault, at, within_block(at), std::string(uc_strerror(err)) + s.fault_detail};
    set_reg(UC_MIPS_REG_PC, at);
  } else if (s.reason == StopReason::Fault) {
    r = {StopReason::Fault, s.stop_pc, within_block(s.stop_pc), s.fault_detail};
    set_reg(UC_MIPS_REG_PC, s.stop_pc);
  } else if (s.reason == StopReason::Guard) {  // memory guard
    r = {StopReason::Guard, s.stop_pc, within_block(s.stop_pc), s.guard.violation()->describe()};
    set_reg(UC_MIPS_REG_PC, s.stop_pc);
  } else if (!s.reason) {
    uint32_t at = reg(UC_MIPS_REG_PC);
    r = {StopReason::Fault, at, s.executed, "the engine stopped without a reason"};
  } else {
    r.reason = *s.reason;
    r.pc = s.stop_pc;
    r.instructions = r.reason == StopReason::Address ? within_block(s.stop_pc) : s.executed;
    set_reg(UC_MIPS_REG_PC, s.stop_pc);
    if (r.reason == StopReason::Address) s.resume_at = s.stop_pc;
  }
  return r;
}

// --- memory guard ---

void Board::guard(std::vector<GuardPhase> phases) {
  Impl& s = *impl_;
  s.guard.set(std::move(phases));
  if (!s.guard.enabled()) return;
  if (!s.guard_hooked) {
    check(uc_hook_add(s.uc, &s.guard_write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(Impl::on_guard_write),
                      &s, 1, 0),
          "guard write hook");
    check(uc_hook_add(s.uc, &s.guard_read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(Impl::on_guard_read), &s,
                      1, 0),
          "guard read hook");
    s.guard_hooked = true;
    s.retranslate(0x80000000u, 0x80000000u + s.ram_bytes);
    s.retranslate(0xA0000000u, 0xA0000000u + s.ram_bytes);
  }
  // Hooks stay with their address: one left by an earlier guard() call
  // finds that phase i of the rules now in force begins elsewhere.
  for (size_t i = 1; i < s.guard.phase_count(); ++i)
    if (auto from = s.guard.phase_from(i))
      point(s, *from).calls.push_back([&s, i, at = *from](Board&) {
        if (i < s.guard.phase_count() && s.guard.phase_from(i) == at) s.guard.enter(i);
      });
}

const std::optional<GuardViolation>& Board::guard_violation() const { return impl_->guard.violation(); }

// --- end of memory guard ---

Board::CallResult Board::call(uint32_t addr, std::span<const uint32_t> args, uint32_t sp, uint64_t budget) {
  write32(kCallReturn, kBranchSelf);
  write32(kCallReturn + 4, 0);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i < 4)
      set_gpr(4 + unsigned(i), args[i]);
    else
      write32(sp + 16 + 4 * uint32_t(i - 4), args[i]);
  }
  set_gpr(29, sp);
  set_gpr(31, kCallReturn);
  set_gpr(25, addr);
  RunResult r = run(budget, addr);
  if (r.reason == StopReason::Budget) {
    char buf[128];
    snprintf(buf, sizeof buf, "bench: call of 0x%08x did not return within %llu instructions (at 0x%08x)", addr,
             static_cast<unsigned long long>(budget), r.pc);
    throw std::runtime_error(buf);
  }
  if (r.reason == StopReason::Halt && r.pc == kCallReturn) r.reason = StopReason::Address;
  return {r, gpr(2)};
}

}  // namespace bench
