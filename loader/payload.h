// The payload: one LZMA-alone stream at the end of the image. Its reader and
// header step (payload_reader.h) and the decode step of the main flow, an
// inline stretch of kernel_boot_main kept here so the host can build it too.
#pragma once

#include <stdint.h>

#include "LzmaDec.h"
#include "loader/payload_reader.h"

namespace payload {

constexpr uint32_t lzma_base_probs = 1846;
constexpr uint32_t lzma_literal_probs = 768;
constexpr uint32_t probability_init = 1024;  // one half, in the coder's 11-bit scale

inline uint32_t probability_count(uint32_t lc, uint32_t lp) {
  return lzma_base_probs + (lzma_literal_probs << (lc + lp));
}

// The SDK decoder leaves "end marker seen" in remainLen with this value.
constexpr unsigned end_marker_seen = 2 + 8 + 8 + 256;

// Expands the rest of the payload into `out`, at most kernel_size bytes.
// `dec` is the SDK's working record (on the caller's stack). Returns false
// for a data error of any kind; writes nothing outside [out, out + kernel_size).
__attribute__((always_inline)) inline bool decode(uint8_t* out, CLzmaDec* dec) {
  const uint32_t lc = decoder_state.lc, lp = decoder_state.lp;
  uint32_t* const probs = decoder_state.probs;
  const uint32_t count = probability_count(lc, lp);
  for (uint32_t i = 0; i < count; i++) probs[i] = probability_init;

  const uint8_t* in = payload_cursor;
  const uint32_t in_size = payload_remaining;
  const uint32_t size = kernel_size;
  // A size of 0 or beyond the link address would never end the cache walk
  // or would overwrite the running loader: refuse it before writing anything.
  if (size - 1 >= max_kernel_size) return false;
  if (in_size < 5) return false;

  dec->prop.lc = lc;
  dec->prop.lp = lp;
  dec->prop.pb = decoder_state.pb;
  // The output region is the whole dictionary: a match may reach back to its first byte.
  dec->prop.dicSize = size;
  dec->probs = reinterpret_cast<CLzmaProb*>(probs);
  dec->dic = out;
  dec->dicBufSize = size;
  LzmaDec_Init(dec);
  // Model already filled above; start from the initial state without a second fill.
  dec->needInitState = 0;
  dec->state = 0;
  dec->reps[0] = dec->reps[1] = dec->reps[2] = dec->reps[3] = 1;
  // Range coder from the first five bytes; the first one only fills the top
  // of a 40-bit shift and is not examined.
  dec->code = (static_cast<uint32_t>(in[1]) << 24) | (static_cast<uint32_t>(in[2]) << 16) |
              (static_cast<uint32_t>(in[3]) << 8) | in[4];
  dec->range = 0xFFFFFFFF;
  dec->needFlush = 0;

  SizeT in_len = in_size - 5;
  ELzmaStatus status;
  const SRes res = LzmaDec_DecodeToDic(dec, size, in + 5, &in_len, LZMA_FINISH_ANY, &status);
  if (res == SZ_OK) return status != LZMA_STATUS_NEEDS_MORE_INPUT;  // input ran out: data error
  // The SDK also demands a zero code after an end marker; an end marker ends the stream here.
  return dec->remainLen == end_marker_seen;
}

}  // namespace payload
