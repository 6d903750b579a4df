// Writes deterministic filler for the sample kernel: a mix of instruction-like
// words, text, pointer tables, zero runs and random words, so that the image
// compresses about as well as a real kernel (roughly 3:1 to 4:1 with LZMA).
// Usage: make_padding <out-file> <bytes>   (bytes a multiple of 4)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Fixed-seed generator: the output must be identical on every host and run.
struct SplitMix64 {
  uint64_t state = 0x5a4d4b45524e454cull;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

void put_be32(std::vector<uint8_t>& out, uint32_t w) {
  out.push_back(static_cast<uint8_t>(w >> 24));
  out.push_back(static_cast<uint8_t>(w >> 16));
  out.push_back(static_cast<uint8_t>(w >> 8));
  out.push_back(static_cast<uint8_t>(w));
}

// Instruction-like words: a few common opcodes, registers from a small set,
// small immediates; compresses partly, as machine code does.
uint32_t code_word(SplitMix64& rng) {
  static constexpr std::array<uint32_t, 12> ops = {
      0x8c000000,  // lw
      0xac000000,  // sw
      0x24000000,  // addiu
      0x00000021,  // addu
      0x10000000,  // beq
      0x14000000,  // bne
      0x0c000000,  // jal
      0x3c000000,  // lui
      0x30000000,  // andi
      0x00000000,  // sll / nop
      0x03e00008,  // jr ra
      0x27bd0000,  // addiu sp, sp, imm
  };
  static constexpr std::array<uint32_t, 8> regs = {2, 4, 5, 16, 17, 29, 31, 3};
  uint32_t op = ops[rng.below(ops.size())];
  uint32_t w = op;
  if (op == 0x03e00008 || (op == 0 && rng.below(2))) return w;
  if ((op >> 26) == 3) {
    w |= (0x00018000u + rng.below(0x800)) & 0x03ffffffu;
  } else if (op == 0x27bd0000) {
    w |= (rng.below(2) ? 0xffe0 - rng.below(8) * 8 : 0x20 + rng.below(8) * 8);
  } else if ((op >> 26) != 0) {
    w |= regs[rng.below(regs.size())] << 21 | regs[rng.below(regs.size())] << 16;
    w |= (rng.below(4) == 0 ? rng.below(0x10000) : rng.below(64) * 4);
  } else {
    w |= regs[rng.below(regs.size())] << 21 | regs[rng.below(regs.size())] << 16 |
         regs[rng.below(regs.size())] << 11;
  }
  return w;
}

// Code is stitched from a pool of recurring sequences (prologues, epilogues,
// idioms) with some fresh words between them, as compiled code repeats itself.
void code_block(std::vector<uint8_t>& out, SplitMix64& rng, size_t words) {
  static std::vector<std::vector<uint32_t>> pool;
  if (pool.empty()) {
    SplitMix64 seq_rng{0x434f444553455153ull};
    for (int i = 0; i < 512; ++i) {
      std::vector<uint32_t> seq(4 + seq_rng.below(13));
      for (auto& w : seq) w = code_word(seq_rng);
      pool.push_back(std::move(seq));
    }
  }
  size_t start = out.size();
  while (out.size() - start < words * 4) {
    if (rng.below(2) == 0) {
      put_be32(out, code_word(rng));
    } else {
      for (uint32_t w : pool[rng.below(pool.size())]) put_be32(out, w);
    }
  }
  out.resize(start + words * 4);
}

// NUL-terminated messages built from a small vocabulary.
void text_block(std::vector<uint8_t>& out, SplitMix64& rng, size_t bytes) {
  static constexpr std::array<std::string_view, 32> vocab = {
      "device", "driver", "failed", "register", "memory", "timer", "irq", "clock",
      "init", "probe", "module", "buffer", "queue", "enabled", "disabled", "port",
      "read", "write", "error", "unable", "to", "the", "of", "for", "%s", "%d",
      "0x%08x", "bus", "link", "reset", "mapping", "interface"};
  size_t start = out.size();
  while (out.size() - start < bytes) {
    unsigned n = 2 + rng.below(7);
    for (unsigned i = 0; i < n; ++i) {
      std::string_view word = vocab[rng.below(vocab.size())];
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(i + 1 < n ? ' ' : (rng.below(3) ? '\n' : ':'));
    }
    out.push_back(0);
  }
  while ((out.size() - start) % 4) out.push_back(0);
}

// Tables of increasing kernel addresses, as symbol and pointer tables look.
void table_block(std::vector<uint8_t>& out, SplitMix64& rng, size_t words) {
  uint32_t p = 0x80100000u + rng.below(0x100000) * 4;
  for (size_t i = 0; i < words; ++i) {
    p += 4 * (1 + rng.below(64));
    put_be32(out, p);
  }
}

void random_block(std::vector<uint8_t>& out, SplitMix64& rng, size_t words) {
  for (size_t i = 0; i < words; ++i) put_be32(out, static_cast<uint32_t>(rng.next()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <out-file> <bytes>\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  unsigned long long size = std::strtoull(argv[2], &end, 0);
  if (*end != '\0' || size % 4 != 0 || size > (1ull << 30)) {
    std::fprintf(stderr, "make_padding: size must be a multiple of 4 up to 1 GiB\n");
    return 2;
  }

  SplitMix64 rng;
  std::vector<uint8_t> out;
  out.reserve(size + 8192);
  while (out.size() < size) {
    size_t words = 64 + rng.below(960);
    // Block kinds by weight out of 20: code 9, text 4, tables 2, zeros 2, random 3.
    uint32_t kind = rng.below(20);
    if (kind < 9) {
      code_block(out, rng, words);
    } else if (kind < 13) {
      text_block(out, rng, words * 4);
    } else if (kind < 15) {
      table_block(out, rng, words);
    } else if (kind < 17) {
      out.insert(out.end(), words * 4, 0);
    } else {
      random_block(out, rng, words);
    }
  }
  out.resize(size);

  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
