/*
 * Decides whether a guest load or store may go on by comparing its physical address with the
 * ranges of the current phase. set turns the phases into such ranges, enter switches between them,
 * and check records the first refusal. Flags for bytes written are shared across phases, so a
 * later phase can limit loads to what earlier stores produced.
 */
#include "bench/guard.h"

#include <algorithm>
#include <cstdio>

#include "bench/mips.h"

namespace bench {

std::string GuardViolation::describe() const {
  char buf[160];
  snprintf(buf, sizeof buf, "guard: %s of %u bytes at 0x%08x by the instruction at 0x%08x (phase %s)",
           store ? "store" : "load", size, addr, pc, phase.c_str());
  return buf;
}

std::vector<Guard::Range> Guard::ranges(const std::vector<GuardRegion>& regions) {
  std::vector<Range> out;
  for (const GuardRegion& r : regions) {
    if (r.end <= r.begin) continue;
    // The length is added to the physical start because folding the end could wrap: 0x80000000 to
    // 0xA0000000 would end at 0 instead of 0x20000000.
    Range range{mips::physical(r.begin), mips::physical(r.begin) + (r.end - r.begin)};
    if (r.stored_only) {
      auto same = [&](const Stored& t) { return t.begin == range.begin && t.end == range.end; };
      auto it = std::find_if(stored_.begin(), stored_.end(), same);
      if (it == stored_.end())
        it = stored_.insert(stored_.end(), {range.begin, range.end, std::vector<bool>(range.end - range.begin)});
      range.stored = int(it - stored_.begin());
    }
    out.push_back(range);
  }
  return out;
}

bool Guard::inside(const std::vector<Range>& rs, uint32_t p, unsigned size) const {
  for (const Range& r : rs) {
    // Comparing size with the room left avoids overflow in p + size.
    if (p < r.begin || p >= r.end || size > r.end - p) continue;
    if (r.stored < 0) return true;
    const std::vector<bool>& written = stored_[size_t(r.stored)].written;
    bool all = true;
    for (unsigned i = 0; i < size && all; ++i) all = written[p - r.begin + i];
    if (all) return true;
  }
  return false;
}

// Handles partial overlap: a 4-byte store at 0xFFE into a range starting at 0x1000 sets flags 0
// and 1.
void Guard::mark_stored(uint32_t p, unsigned size) {
  for (Stored& t : stored_)
    for (uint32_t a = std::max(p, t.begin); a < t.end && a - p < size; ++a) t.written[a - t.begin] = true;
}

void Guard::set(std::vector<GuardPhase> phases) {
  rules_.clear();
  // Must precede the loop, since ranges appends to stored_ and keeps indexes into it.
  stored_.clear();
  for (const GuardPhase& ph : phases)
    rules_.push_back({ph.name, ph.from, ranges(ph.writes), ph.reads ? ranges(*ph.reads) : std::vector<Range>{},
                      ph.reads.has_value()});
  phase_ = 0;
  on_ = enabled();
  violation_.reset();
}

void Guard::enter(size_t phase) {
  if (on_ && phase < rules_.size()) phase_ = phase;
}

bool Guard::check(uint32_t vaddr, unsigned size, bool store, Cpu& cpu) {
  // After the first violation, accesses pass unchecked until begin_run or set clears it.
  if (!on_ || violation_) return true;
  if (!mips::is_kseg01(vaddr)) return true;
  const Rules& g = rules_[phase_];
  // Stores are marked even in phases that do not check loads, so later phases see them.
  if (store && !stored_.empty()) mark_stored(mips::physical(vaddr), size);
  if (!store && !g.check_reads) return true;
  const std::vector<Range>& allowed = store ? g.writes : g.reads;
  if (inside(allowed, mips::physical(vaddr), size)) return true;
  const uint32_t pc = cpu.locate(vaddr, size, store);
  // lwl/lwr/swl/swr reach the engine as the whole aligned word; the bytes
  // they touch (big-endian) are EA to the word's end, or its start to EA.
  const uint32_t w = cpu.word(pc);
  if (const mips::MemOp m = mips::decode_mem(w); m.size && m.partial) {
    const uint32_t ea = cpu.gpr(mips::rs(w)) + mips::simm(w);
    const bool left = mips::opcode(w) == mips::kLwl || mips::opcode(w) == mips::kSwl;
    // With EA 0x80001001, lwl touches 0x80001001 to 0x80001003 and lwr touches 0x80001000 to
    // 0x80001001.
    const uint32_t first = left ? ea : ea & ~3u, last = left ? ea | 3u : ea;
    if ((first & ~3u) == (vaddr & ~3u)) {
      if (inside(allowed, mips::physical(first), last - first + 1)) return true;
      vaddr = first;
      size = last - first + 1;
    }
  }
  violation_ = GuardViolation{vaddr, size, store, pc, g.name};
  return false;
}

Guard::Paused Guard::pause() {
  Paused p{on_, violation_};
  on_ = false;
  return p;
}

// Restores the saved violation even if the stub's run cleared it.
void Guard::resume(Paused p) {
  on_ = p.was_on;
  violation_ = std::move(p.violation);
}

}  // namespace bench
