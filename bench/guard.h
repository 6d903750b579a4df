// The bench's memory guard: while a run goes on, every store (and, in phases
// that say so, every load) is checked against the regions the current phase
// allows; the first access outside them ends the run with StopReason::Guard.
// A phase begins when the PC first reaches its `from` address (the first phase
// is in force from the start). Regions are guest virtual addresses, KSEG0 and
// KSEG1 alike; an access must lie wholly inside one region.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct GuardRegion {
  uint32_t begin, end;  // [begin, end)
  std::string name;
  // In a reads list: loads only from the bytes of the region that a guest
  // store has written since Board::guard (a copy read back only once made).
  // swl/swr count as writing their whole word.
  bool stored_only = false;
};
struct GuardPhase {
  std::string name;
  std::optional<uint32_t> from;     // entry address; none: in force from the run's start
  std::vector<GuardRegion> writes;  // where stores may go
  std::optional<std::vector<GuardRegion>> reads;  // where loads may come from; none: unchecked
};
struct GuardViolation {
  uint32_t addr;   // as the instruction formed it (KSEG0 or KSEG1)
  unsigned size;
  bool store;
  uint32_t pc;     // the accessing instruction
  std::string phase;
  std::string describe() const;
};

class Guard {
 public:
  // What the guard asks of the CPU about an access it is about to refuse.
  class Cpu {
   public:
    virtual uint32_t word(uint32_t vaddr) const = 0;  // the instruction at a guest address
    virtual uint32_t gpr(unsigned n) const = 0;       // current at the access
    // The instruction of the current block that made this access.
    virtual uint32_t locate(uint32_t vaddr, unsigned size, bool store) = 0;

   protected:
    ~Cpu() = default;
  };

  // Rules for the following runs, the first phase in force; none: off.
  void set(std::vector<GuardPhase> phases);
  bool enabled() const { return !rules_.empty(); }
  size_t phase_count() const { return rules_.size(); }
  std::optional<uint32_t> phase_from(size_t phase) const { return rules_.at(phase).from; }
  void enter(size_t phase);  // the PC reached the phase's entry address

  // True when the access may go on; otherwise records the violation (the
  // first one of a run) and returns false. Accesses outside KSEG0/KSEG1 are
  // the engine's to refuse.
  bool check(uint32_t vaddr, unsigned size, bool store, Cpu& cpu);

  void begin_run() { violation_.reset(); }
  const std::optional<GuardViolation>& violation() const { return violation_; }

  // The bench's own stubs run unchecked and leave the last run's violation as it was.
  struct Paused {
    bool was_on;
    std::optional<GuardViolation> violation;
  };
  Paused pause();
  void resume(Paused p);

 private:
  struct Range {
    uint32_t begin, end;  // physical
    int stored = -1;      // index in stored_ for a stored_only region
  };
  // Bytes of a stored_only region written so far, one flag per byte; phases
  // naming the same region share one.
  struct Stored {
    uint32_t begin, end;  // physical
    std::vector<bool> written;
  };
  struct Rules {
    std::string name;
    std::optional<uint32_t> from;
    std::vector<Range> writes, reads;
    bool check_reads = false;
  };
  std::vector<Range> ranges(const std::vector<GuardRegion>& regions);
  bool inside(const std::vector<Range>& rs, uint32_t paddr, unsigned size) const;
  void mark_stored(uint32_t paddr, unsigned size);

  std::vector<Rules> rules_;
  std::vector<Stored> stored_;
  size_t phase_ = 0;
  bool on_ = false;  // rules given and not paused
  std::optional<GuardViolation> violation_;
};

}  // namespace bench
