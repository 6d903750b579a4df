// Inputs and expected console texts shared by the boot tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace test_data {

// Deterministic kernel-like bytes: code-ish words, text and noise, so streams
// compress a few times but never trivially.
inline std::vector<uint8_t> kernel_like(size_t n, uint32_t seed = 7) {
  static const char text[] = "the quick brown fox jumps over the lazy dog; ";
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    switch ((i / 64) % 4) {
      case 0: b[i] = (i % 4 == 0) ? 0x27 : uint8_t(0xBD + (i % 4)); break;
      case 1: b[i] = uint8_t(text[i % (sizeof text - 1)]); break;
      case 2: b[i] = uint8_t(x >> 24); break;
      default: b[i] = uint8_t((x >> 28) & 3); break;
    }
  }
  return b;
}

// A stream header (13 bytes) with the given properties byte and stated size, then `tail` bytes.
inline std::vector<uint8_t> stream_header(uint8_t props, uint64_t size, size_t tail = 0) {
  std::vector<uint8_t> s = {props, 0x00, 0x00, 0x80, 0x00};
  for (int i = 0; i < 8; i++) s.push_back(uint8_t(size >> (8 * i)));
  s.resize(s.size() + tail, 0x5A);
  return s;
}

// The largest kernel the loader expands: from the load address up to the link
// address. Stated here, not taken from the product, so a wrong limit there shows.
constexpr uint32_t kMaxKernelSize = 0x017A0000;

// Entries (32-bit) and bytes of the LZMA probability array for lc and lp,
// stated from the format here rather than taken from the loader's glue.
inline uint32_t probability_entries(unsigned lc, unsigned lp) { return 1846u + (768u << (lc + lp)); }
inline uint32_t probability_bytes(unsigned lc, unsigned lp) { return 4 * probability_entries(lc, lp); }

// Incompressible bytes: the stream's length follows the kernel's closely.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

// What the loader prints, before the wire adds a carriage return to each line feed.
inline std::string up_to_notice(const std::string& notice) {
  return "\n\nCalvero kernel loader for AR7XXX/AR9XXX\n" + notice + "\n";
}
inline std::string good_boot(const std::string& notice) {
  return up_to_notice(notice) + "Decompressing kernel... done!\nStarting kernel at 80060000...\n\n";
}
inline std::string data_error(const std::string& notice) {
  return up_to_notice(notice) + "Decompressing kernel... failed, data error!\n\nSystem halted!\n";
}
inline std::string bad_properties(const std::string& notice) {
  return up_to_notice(notice) + "Incorrect LZMA stream properties!\n\nSystem halted!\n";
}

}  // namespace test_data
