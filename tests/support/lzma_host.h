// Host-side LZMA helpers for the tests: streams made in-process with the SDK
// encoder (any settings, end marker or not, empty input), header surgery, and
// the loader's own header step and decode glue built for the host, as a
// reference for what the MIPS build must do with the same bytes.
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

struct HostDecode {
  bool header_accepted = false;
  bool ok = false;                // decode reported success
  std::vector<uint8_t> out;       // kernel_size bytes, untouched ones = fill
  uint32_t kernel_size = 0;
  uint32_t lc = 0, lp = 0, pb = 0;
};
// Runs the loader's header step and decode glue on the host over `stream`,
// output pre-filled with `fill` (kernel_size capped at `max_out` bytes).
HostDecode decode(const std::vector<uint8_t>& stream, uint8_t fill = 0xA5,
                  uint32_t max_out = 0x017A0000);

}  // namespace lzma_host
