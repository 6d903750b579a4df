// The 13-byte LZMA-alone header, read on the host: by lzpack --check, the
// test support, the fuzzer and the benchmark. (The loader reads it with its
// own header step, loader/payload_reader.h.)
//
//   byte 0      properties (pb * 5 + lp) * 9 + lc; below 225
//   bytes 1-4   dictionary size, little-endian
//   bytes 5-12  uncompressed size, little-endian; all ones: not stored
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lzma_header {

constexpr size_t kSize = 13;
constexpr unsigned kPropertiesLimit = 9 * 5 * 5;  // 225: the first byte refused
constexpr uint64_t kSizeNotStored = ~uint64_t(0);

struct Header {
  uint8_t properties = 0;
  uint32_t dict_size = 0;
  uint64_t uncompressed_size = 0;

  bool properties_valid() const { return properties < kPropertiesLimit; }
  // The split of a valid properties byte.
  unsigned lc() const { return properties % 9; }
  unsigned lp() const { return properties / 9 % 5; }
  unsigned pb() const { return properties / 45; }
  bool size_stated() const { return uncompressed_size != kSizeNotStored; }
  // The low half of the size: what the loader keeps as the kernel's size.
  uint32_t size_low() const { return uint32_t(uncompressed_size); }
};

// The header at the start of `stream`; nothing when it is shorter than 13 bytes.
inline std::optional<Header> read(std::span<const uint8_t> stream) {
  if (stream.size() < kSize) return std::nullopt;
  Header h;
  h.properties = stream[0];
  for (int i = 0; i < 4; i++) h.dict_size |= uint32_t(stream[1 + i]) << (8 * i);
  for (int i = 0; i < 8; i++) h.uncompressed_size |= uint64_t(stream[5 + i]) << (8 * i);
  return h;
}

}  // namespace lzma_header
