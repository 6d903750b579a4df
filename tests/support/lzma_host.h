// Host-side LZMA helpers for the tests: streams made in-process with the SDK
// encoder (any settings, end marker or not, empty input) and header surgery.
// The reference for decoding them is lzma_model.
#pragma once

#include <cstdint>
#include <vector>

namespace lzma_host {

struct EncodeOptions {
  int lc = 1, lp = 2, pb = 2;
  uint32_t dict = 8u << 20;
  bool end_marker = false;
  int level = 9;
};

// One LZMA-alone stream: 13-byte header (size field = data.size()) + data.
std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const EncodeOptions& opt = {});

// Overwrite the 64-bit size field (bytes 5..12) or the 32-bit dictionary size (1..4).
void set_size(std::vector<uint8_t>& stream, uint64_t size);
void set_dict(std::vector<uint8_t>& stream, uint32_t dict);

}  // namespace lzma_host
