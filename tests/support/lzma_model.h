// A reference model of the loader's decode step, for the tests: the one-call
// LZMA decode written from the LZMA format as published, sharing no code with
// loader/ or with the LZMA SDK, so a wrong outcome rule in the loader's glue
// is not reproduced by its own reference.
//
// The rules it follows: the range decoder normalised before each bit and once
// more at the end; the first of the five start bytes not examined; the output
// region as the whole dictionary (the header's dictionary size unused); the
// output limit cutting a match and dropping its rest; an end marker ending the
// decode whatever code follows it; a data error for fewer than five input
// bytes, the input used up at a normalisation, a match or repeat reaching back
// before the region's first byte. The loader's own refusal of a size of 0 or
// beyond its limit is not part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lzma_model {

struct Result {
  bool ok = false;               // false: data error
  std::vector<uint8_t> region;   // the output region after the decode
  size_t produced = 0;           // bytes written from the region's first byte
  size_t consumed = 0;           // input bytes read, the five start bytes included
  // Where the last symbol began when the data error came at the normalisation
  // right after it; `produced` otherwise. The SDK decoder tests each symbol of
  // its last 20 input bytes together with that byte, so it fails there before
  // writing the symbol.
  size_t last_symbol_start = 0;
  bool end_marker = false;       // the decode ended at an end marker
  uint32_t code = 0;             // the range decoder's code when the decode ended
};

// Decodes `input` (the stream after its header) into a region of kernel_size
// bytes that held `prior` (its size must be kernel_size).
Result decode(unsigned lc, unsigned lp, unsigned pb, std::span<const uint8_t> input, uint32_t kernel_size,
              std::vector<uint8_t> prior);

// What the loader may leave in the region: the model's region, or after a data
// error the model's bytes up to last_symbol_start and `prior` from there.
// Returns how many bytes from the start the loader wrote, or nullopt.
std::optional<size_t> loader_written(const Result& model, std::span<const uint8_t> got,
                                     std::span<const uint8_t> prior);

}  // namespace lzma_model
