// libFuzzer target: the loader's header step and decode glue over the SDK
// decoder, built for the host with ASan/UBSan. The stream, the probability
// array and the output are heap blocks of exactly their size, so a read past
// the payload's end or a write outside the model or the kernel is reported.
//
// Streams shorter than the 13-byte header are skipped: the image tools refuse
// them, so the loader never meets one. A size the loader's guard refuses gets
// an output block of 0 bytes and must be a data error; a size within the
// limit but above the cap is skipped (host memory only).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/payload.h"

namespace {
constexpr uint32_t kCap = 16u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < payload::header_size || size > (64u << 20)) return 0;
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
  std::memcpy(stream.get(), data, size);

  if (!payload::read_header(stream.get(), stream.get() + size)) {
    if (data[0] < 225) __builtin_trap();  // a properties byte below 225 must be taken
    return 0;
  }
  if (decoder_state.lc > 8 || decoder_state.lp > 4 || decoder_state.pb > 4) __builtin_trap();
  if (payload_remaining != size - payload::header_size || payload_cursor != stream.get() + payload::header_size)
    __builtin_trap();

  const uint32_t ksize = kernel_size;
  const bool refused = ksize - 1 >= payload::max_kernel_size;
  if (!refused && ksize > kCap) return 0;
  std::unique_ptr<uint8_t[]> out(new uint8_t[refused ? 0 : ksize]);
  std::unique_ptr<uint32_t[]> probs(new uint32_t[payload::probability_count(decoder_state.lc, decoder_state.lp)]);
  decoder_state.probs = probs.get();
  CLzmaDec dec;
  std::memset(&dec, 0, sizeof dec);
  const bool ok = payload::decode(out.get(), &dec);
  if (refused && ok) __builtin_trap();
  if (ok && dec.dicPos > ksize) __builtin_trap();
  return 0;
}
