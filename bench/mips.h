// MIPS32 (big-endian) instructions as the bench and the tests see them: the
// fields of a word, encoders for the few instructions they build by hand, the
// decoding of loads, stores and control transfers, and the folding of the
// kernel segments onto physical addresses.
#pragma once

#include <cstdint>

namespace bench::mips {

// --- registers -----------------------------------------------------------------
constexpr unsigned kZero = 0, kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7;
constexpr unsigned kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13, kS0 = 16, kS1 = 17;
constexpr unsigned kT9 = 25, kSp = 29, kRa = 31;

// --- fields --------------------------------------------------------------------
constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 0x3F; }
constexpr uint32_t imm(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t simm(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFF))); }  // sign-extended
constexpr uint32_t sel(uint32_t w) { return w & 7; }                                      // of mfc0 / mtc0

// Major opcodes (bits 31..26).
constexpr uint32_t kSpecial = 0x00, kRegimm = 0x01, kJ = 0x02, kJal = 0x03, kBeq = 0x04, kBne = 0x05;
constexpr uint32_t kBlez = 0x06, kBgtz = 0x07, kAddiu = 0x09, kAndi = 0x0C, kOri = 0x0D, kLui = 0x0F;
constexpr uint32_t kCop0 = 0x10, kBeql = 0x14, kBnel = 0x15, kBlezl = 0x16, kBgtzl = 0x17, kJalx = 0x1D;
constexpr uint32_t kLb = 0x20, kLh = 0x21, kLwl = 0x22, kLw = 0x23, kLbu = 0x24, kLhu = 0x25, kLwr = 0x26;
constexpr uint32_t kSb = 0x28, kSh = 0x29, kSwl = 0x2A, kSw = 0x2B, kSwr = 0x2E, kCache = 0x2F, kLl = 0x30,
                   kSc = 0x38;

// --- encoders (operands in assembler order) ---------------------------------------
constexpr uint32_t itype(uint32_t op, unsigned rs, unsigned rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t lui(unsigned rt, uint32_t imm) { return itype(kLui, 0, rt, imm); }
constexpr uint32_t ori(unsigned rt, unsigned rs, uint32_t imm) { return itype(kOri, rs, rt, imm); }
constexpr uint32_t addiu(unsigned rt, unsigned rs, uint32_t imm) { return itype(kAddiu, rs, rt, imm); }
// A load or store `op rt, off(base)`.
constexpr uint32_t mem(uint32_t op, unsigned rt, uint32_t off, unsigned base) { return itype(op, base, rt, off); }
constexpr uint32_t lw(unsigned rt, uint32_t off, unsigned base) { return mem(kLw, rt, off, base); }
constexpr uint32_t sw(unsigned rt, uint32_t off, unsigned base) { return mem(kSw, rt, off, base); }
constexpr uint32_t cache(unsigned op, uint32_t off, unsigned base) { return itype(kCache, base, op, off); }
constexpr uint32_t mfc0(unsigned rt, unsigned rd, unsigned sel = 0) { return kCop0 << 26 | rt << 16 | rd << 11 | sel; }
constexpr uint32_t mtc0(unsigned rt, unsigned rd, unsigned sel = 0) {
  return kCop0 << 26 | 4u << 21 | rt << 16 | rd << 11 | sel;
}
constexpr uint32_t jr(unsigned rs) { return rs << 21 | 0x08; }
constexpr uint32_t jr_hb(unsigned rs) { return jr(rs) | 1u << 10; }
constexpr uint32_t jalr(unsigned rd, unsigned rs) { return rs << 21 | rd << 11 | 0x09; }
constexpr uint32_t jalr(unsigned rs) { return jalr(kRa, rs); }
// PC-relative: `offset` in instructions from the delay slot.
constexpr uint32_t b(int32_t offset) { return itype(kBeq, 0, 0, uint32_t(offset)); }
constexpr uint32_t bal(int32_t offset) { return itype(kRegimm, 0, 0x11, uint32_t(offset)); }
constexpr uint32_t kNop = 0x00000000u;
constexpr uint32_t kEhb = 0x000000C0u;
constexpr uint32_t kSync = 0x0000000Fu;
constexpr uint32_t kBranchSelf = b(-1);  // b .
constexpr uint32_t kEret = 0x42000018u, kDeret = 0x4200001Fu;

// --- decoders ---------------------------------------------------------------------
constexpr bool is_mfc0(uint32_t w) { return opcode(w) == kCop0 && rs(w) == 0; }
constexpr bool is_mtc0(uint32_t w) { return opcode(w) == kCop0 && rs(w) == 4; }
constexpr bool is_cache(uint32_t w) { return opcode(w) == kCache; }
constexpr bool is_sync(uint32_t w) { return (w & 0xFC00003Fu) == kSync; }  // any stype
// Where a branch (16-bit offset) or a j/jal (26-bit index) at `pc` goes.
constexpr uint32_t branch_target(uint32_t w, uint32_t pc) { return pc + 4 + (simm(w) << 2); }
constexpr uint32_t jump_target(uint32_t w, uint32_t pc) { return ((pc + 4) & 0xF0000000u) | (w & 0x03FFFFFFu) << 2; }
// Halt: `b .` or `j .` at `pc`.
constexpr bool is_branch_self(uint32_t w, uint32_t pc) {
  return w == kBranchSelf || (opcode(w) == kJ && jump_target(w, pc) == pc);
}

// Width and direction of a load or store; size 0 when the word is none.
struct MemOp {
  unsigned size;
  bool store;
  bool partial;  // lwl/lwr/swl/swr touch part of the aligned word
};
constexpr MemOp decode_mem(uint32_t w) {
  switch (opcode(w)) {
    case kLb: case kLbu: return {1, false, false};
    case kLh: case kLhu: return {2, false, false};
    case kLw: case kLl: return {4, false, false};
    case kLwl: case kLwr: return {4, false, true};
    case kSb: return {1, true, false};
    case kSh: return {2, true, false};
    case kSw: case kSc: return {4, true, false};
    case kSwl: case kSwr: return {4, true, true};
    default: return {0, false, false};
  }
}

// How an instruction changes the flow of control.
enum class Transfer {
  None,             // falls through to the next instruction
  Branch,           // PC-relative (beq, bne, bgez, bal, ..., and the likely forms)
  Jump,             // j, jal, jalx: to an address in the same 256 MiB region
  JumpRegister,     // jr, jalr (and their .hb forms): to the address in `reg`
  ExceptionReturn,  // eret, deret: no delay slot
};
struct ControlFlow {
  Transfer kind = Transfer::None;
  unsigned link = 0;            // the GPR it writes with the return address (0: none)
  unsigned reg = 0;             // JumpRegister: the register holding the target
  bool hazard_barrier = false;  // jr.hb, jalr.hb
};
constexpr ControlFlow decode_control(uint32_t w) {
  switch (opcode(w)) {
    case kSpecial:
      if (funct(w) == 0x08) return {Transfer::JumpRegister, 0, rs(w), (w >> 10 & 1) != 0};
      if (funct(w) == 0x09) return {Transfer::JumpRegister, rd(w), rs(w), (w >> 10 & 1) != 0};
      return {};
    case kRegimm:
      switch (rt(w)) {
        case 0x00: case 0x01: case 0x02: case 0x03: return {Transfer::Branch};  // bltz bgez bltzl bgezl
        case 0x10: case 0x11: case 0x12: case 0x13: return {Transfer::Branch, kRa};  // bltzal bgezal (likely)
        default: return {};
      }
    case kJ: return {Transfer::Jump};
    case kJal: case kJalx: return {Transfer::Jump, kRa};
    case kBeq: case kBne: case kBlez: case kBgtz: case kBeql: case kBnel: case kBlezl: case kBgtzl:
      return {Transfer::Branch};
    case kCop0:
      if (w == kEret || w == kDeret) return {Transfer::ExceptionReturn};
      return {};
    default: return {};
  }
}

// --- addresses --------------------------------------------------------------------
// KSEG0 (0x8xxxxxxx, cached) and KSEG1 (0xAxxxxxxx, uncached) are both unmapped
// views of physical 0..512 MiB; other addresses are returned as they are.
constexpr bool is_kseg01(uint32_t vaddr) { return vaddr >= 0x80000000u && vaddr < 0xC0000000u; }
constexpr uint32_t physical(uint32_t vaddr) { return is_kseg01(vaddr) ? vaddr & 0x1FFFFFFFu : vaddr; }
constexpr uint32_t kseg0(uint32_t paddr) { return 0x80000000u | paddr; }
constexpr uint32_t kseg1(uint32_t paddr) { return 0xA0000000u | paddr; }

}  // namespace bench::mips
