#include "support/lzma_model.h"

#include <algorithm>
#include <stdexcept>

namespace lzma_model {
namespace {

using Prob = uint16_t;             // 11-bit probability of a 0
constexpr unsigned kProbBits = 11;
constexpr Prob kHalf = 1u << (kProbBits - 1);
constexpr unsigned kMoveBits = 5;
constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kStates = 12, kLiteralStates = 7;
constexpr unsigned kMaxPosStates = 16;  // pb up to 4
constexpr uint32_t kEndMarker = 0xFFFFFFFF;

struct OutOfInput {};    // a normalisation needed a byte and none was left
struct BadDistance {};   // a copy would start before the region's first byte

class RangeDecoder {
 public:
  explicit RangeDecoder(std::span<const uint8_t> in) : in_(in) {
    // in[0] only fills the top of a 40-bit shift and is never looked at.
    for (size_t i = 1; i < 5; i++) code_ = code_ << 8 | in[i];
  }
  void normalize() {
    if (range_ >= kTop) return;
    if (pos_ == in_.size()) throw OutOfInput{};
    range_ <<= 8;
    code_ = code_ << 8 | in_[pos_++];
  }
  unsigned bit(Prob& p) {
    normalize();
    bits_++;
    const uint32_t bound = (range_ >> kProbBits) * p;
    if (code_ < bound) {
      range_ = bound;
      p += ((1u << kProbBits) - p) >> kMoveBits;
      return 0;
    }
    range_ -= bound;
    code_ -= bound;
    p -= p >> kMoveBits;
    return 1;
  }
  // Bits of probability one half, most significant first. As the format
  // defines it, a bit is 1 when code - range is not negative as a signed
  // 32-bit value (the same as code >= range while the code is valid).
  uint32_t direct(unsigned n) {
    uint32_t r = 0;
    while (n--) {
      normalize();
      bits_++;
      range_ >>= 1;
      const uint32_t d = code_ - range_;
      const unsigned b = (d >> 31) ^ 1;
      if (b) code_ = d;
      r = r << 1 | b;
    }
    return r;
  }
  // A bit tree of `n` bits, most significant first; probs[1..2^n - 1].
  unsigned tree(Prob* probs, unsigned n) {
    unsigned m = 1;
    for (unsigned i = 0; i < n; i++) m = m << 1 | bit(probs[m]);
    return m - (1u << n);
  }
  // The same tree, least significant bit first.
  unsigned reverse_tree(Prob* probs, unsigned n) {
    unsigned m = 1, r = 0;
    for (unsigned i = 0; i < n; i++) {
      const unsigned b = bit(probs[m]);
      m = m << 1 | b;
      r |= b << i;
    }
    return r;
  }
  size_t consumed() const { return pos_; }
  uint64_t bits() const { return bits_; }
  uint32_t code() const { return code_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 5;
  uint32_t range_ = 0xFFFFFFFF, code_ = 0;
  uint64_t bits_ = 0;
};

std::vector<Prob> probs(size_t n) { return std::vector<Prob>(n, kHalf); }

// Match lengths 2..273, as 0..271.
struct LengthCoder {
  Prob choice = kHalf, choice2 = kHalf;
  std::vector<Prob> low = probs(kMaxPosStates << 3), mid = probs(kMaxPosStates << 3), high = probs(256);
  unsigned decode(RangeDecoder& rc, unsigned pos_state) {
    if (!rc.bit(choice)) return rc.tree(&low[pos_state << 3], 3);
    if (!rc.bit(choice2)) return 8 + rc.tree(&mid[pos_state << 3], 3);
    return 16 + rc.tree(high.data(), 8);
  }
};

struct Model {
  explicit Model(unsigned lc_lp) : literal(probs(size_t(0x300) << lc_lp)) {}
  std::vector<Prob> literal;
  std::vector<Prob> is_match = probs(kStates * kMaxPosStates), is_rep0_long = probs(kStates * kMaxPosStates);
  std::vector<Prob> is_rep = probs(kStates), is_rep_g0 = probs(kStates), is_rep_g1 = probs(kStates),
                    is_rep_g2 = probs(kStates);
  std::vector<Prob> pos_slot = probs(4 << 6);  // per length state 0..3, a 6-bit tree
  std::vector<Prob> pos_special = probs(1 + 128 - 14);  // reverse trees of slots 4..13
  std::vector<Prob> align = probs(16);
  LengthCoder match_len, rep_len;
};

// Distance (0 = the byte just before) of a match whose length code is `len`.
uint32_t decode_distance(RangeDecoder& rc, Model& m, unsigned len) {
  const unsigned slot = rc.tree(&m.pos_slot[std::min(len, 3u) << 6], 6);
  if (slot < 4) return slot;
  const unsigned n = (slot >> 1) - 1;
  const uint32_t base = (2u | (slot & 1)) << n;
  if (slot < 14) return base + rc.reverse_tree(&m.pos_special[base - slot], n);
  return base + (rc.direct(n - 4) << 4) + rc.reverse_tree(m.align.data(), 4);
}

}  // namespace

Result decode(unsigned lc, unsigned lp, unsigned pb, std::span<const uint8_t> input, uint32_t kernel_size,
              std::vector<uint8_t> prior) {
  if (lc > 8 || lp > 4 || pb > 4) throw std::invalid_argument("lc, lp or pb out of range");
  if (prior.size() != kernel_size) throw std::invalid_argument("prior region is not kernel_size bytes");
  Result r;
  r.region = std::move(prior);
  if (input.size() < 5) return r;

  std::vector<uint8_t>& out = r.region;
  RangeDecoder rc(input);
  Model m(lc + lp);
  const uint32_t pb_mask = (1u << pb) - 1, lp_mask = (1u << lp) - 1;
  unsigned state = 0;
  uint32_t rep[4] = {0, 0, 0, 0};
  size_t pos = 0, last_start = 0;
  uint64_t bits_at_start = 0;

  // Copies `len` bytes from rep[0] back, as far as the limit lets it.
  auto copy = [&](size_t len) {
    if (rep[0] >= pos) throw BadDistance{};
    for (len = std::min(len, size_t(kernel_size) - pos); len; len--, pos++) out[pos] = out[pos - rep[0] - 1];
  };

  try {
    while (pos < kernel_size) {
      const size_t start = pos;
      bits_at_start = rc.bits();
      const unsigned pos_state = pos & pb_mask;
      if (!rc.bit(m.is_match[state * kMaxPosStates + pos_state])) {
        const unsigned prev = pos ? out[pos - 1] : 0;
        Prob* lit = &m.literal[0x300 * (((pos & lp_mask) << lc) + (prev >> (8 - lc)))];
        unsigned sym = 1;
        if (state >= kLiteralStates) {
          // Matched literal: led by the byte at the last distance until a bit differs.
          unsigned match = out[pos - rep[0] - 1];
          do {
            const unsigned match_bit = (match >> 7) & 1;
            match <<= 1;
            const unsigned b = rc.bit(lit[((1 + match_bit) << 8) + sym]);
            sym = sym << 1 | b;
            if (b != match_bit) break;
          } while (sym < 0x100);
        }
        while (sym < 0x100) sym = sym << 1 | rc.bit(lit[sym]);
        out[pos++] = uint8_t(sym);
        state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      } else if (!rc.bit(m.is_rep[state])) {
        const unsigned len = m.match_len.decode(rc, pos_state);
        const uint32_t dist = decode_distance(rc, m, len);
        if (dist == kEndMarker) {
          r.end_marker = true;
          last_start = start;
          break;
        }
        rep[3] = rep[2];
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = dist;
        state = state < kLiteralStates ? 7 : 10;
        copy(len + 2);
      } else {
        if (!rc.bit(m.is_rep_g0[state])) {
          if (!rc.bit(m.is_rep0_long[state * kMaxPosStates + pos_state])) {
            state = state < kLiteralStates ? 9 : 11;  // short repeat: one byte
            copy(1);
            last_start = start;
            continue;
          }
        } else {
          uint32_t dist;
          if (!rc.bit(m.is_rep_g1[state])) {
            dist = rep[1];
          } else {
            if (!rc.bit(m.is_rep_g2[state])) {
              dist = rep[2];
            } else {
              dist = rep[3];
              rep[3] = rep[2];
            }
            rep[2] = rep[1];
          }
          rep[1] = rep[0];
          rep[0] = dist;
        }
        const unsigned len = m.rep_len.decode(rc, pos_state);
        state = state < kLiteralStates ? 8 : 11;
        copy(len + 2);
      }
      last_start = start;
    }
    bits_at_start = rc.bits();
    rc.normalize();  // the final normalisation
    r.ok = true;
    r.last_symbol_start = pos;
  } catch (const OutOfInput&) {
    // At the normalisation before a symbol's first bit, or the final one.
    r.last_symbol_start = rc.bits() == bits_at_start ? last_start : pos;
  } catch (const BadDistance&) {
    r.last_symbol_start = pos;
  }
  r.produced = pos;
  r.consumed = rc.consumed();
  r.code = rc.code();
  return r;
}

std::optional<size_t> loader_written(const Result& model, std::span<const uint8_t> got,
                                     std::span<const uint8_t> prior) {
  if (got.size() != model.region.size() || prior.size() != got.size()) return std::nullopt;
  if (std::equal(got.begin(), got.end(), model.region.begin())) return model.produced;
  if (model.ok) return std::nullopt;
  const size_t k = model.last_symbol_start;
  if (std::equal(got.begin(), got.begin() + long(k), model.region.begin()) &&
      std::equal(got.begin() + long(k), got.end(), prior.begin() + long(k)))
    return k;
  return std::nullopt;
}

}  // namespace lzma_model
