// The payload glue over the LZMA SDK's current line (26.x C decoder): the same
// reader, header step and decode outcomes as loader/payload.h over 9.22.
// The benchmark builds the loader with it in place of loader/payload.h
// (PAYLOAD_GLUE, perf/CMakeLists.txt, LZMA_SDK26_DIR).
#pragma once

#include <stdint.h>

#include "LzmaDec.h"
#include "loader/payload_reader.h"

namespace payload {

constexpr uint32_t lzma_base_probs = 1984;  // 26.x layout: 138 more than 9.22
constexpr uint32_t lzma_literal_probs = 768;
constexpr uint32_t probability_init = 1024;  // one half, in the coder's 11-bit scale

inline uint32_t probability_count(uint32_t lc, uint32_t lp) {
  return lzma_base_probs + (lzma_literal_probs << (lc + lp));
}

// The SDK decoder leaves "end marker seen" in remainLen with this value.
constexpr unsigned end_marker_seen = 2 + 8 + 8 + 256;
// Codes from here on make the first symbol a rep match.
constexpr uint32_t bad_first_rep_code = 0xC0000000u - 0x400u;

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

  dec->prop.lc = static_cast<Byte>(lc);
  dec->prop.lp = static_cast<Byte>(lp);
  dec->prop.pb = static_cast<Byte>(decoder_state.pb);
  // The output region is the whole dictionary: a match may reach back to its first byte.
  dec->prop.dicSize = size;
  dec->probs = reinterpret_cast<CLzmaProb*>(probs);
  dec->probs_1664 = reinterpret_cast<CLzmaProb*>(probs + 1664);  // 32-bit entries, whatever CLzmaProb is here
  dec->dic = out;
  dec->dicBufSize = size;
  LzmaDec_Init(dec);
  dec->state = 0;
  dec->reps[0] = dec->reps[1] = dec->reps[2] = dec->reps[3] = 1;
  // Range coder from the first five bytes; the first one only fills the top
  // of a 40-bit shift and is not examined.
  dec->code = (static_cast<uint32_t>(in[1]) << 24) | (static_cast<uint32_t>(in[2]) << 16) |
              (static_cast<uint32_t>(in[3]) << 8) | in[4];
  dec->range = 0xFFFFFFFF;
  // Coder and model ready: skip the decoder's own start (it checks the first
  // byte and fills the model again).
  dec->remainLen = 0;
  // A rep match as the first symbol is a data error; 26.x leaves that test to
  // its start, on the code: isMatch and isRep both 1 at probability 1/2.
  if (dec->code >= bad_first_rep_code) return false;

  SizeT in_len = in_size - 5;
  ELzmaStatus status;
  const SRes res = LzmaDec_DecodeToDic(dec, size, in + 5, &in_len, LZMA_FINISH_ANY, &status);
  if (res == SZ_OK) return status != LZMA_STATUS_NEEDS_MORE_INPUT;  // input ran out: data error
  // The SDK also demands a zero code after an end marker; an end marker ends the stream here.
  return dec->remainLen == end_marker_seen;
}

}  // namespace payload
