// libFuzzer target: the loader's header step and decode glue over the SDK
// decoder, built for the host with ASan/UBSan, against the reference model of
// the decode (tests/support/lzma_model) on every input. The stream, the
// probability array and the output are heap blocks of exactly their size, so
// a read past the payload's end or a write outside the model or the kernel is
// reported.
//
// Streams shorter than the 13-byte header are skipped: the image tools refuse
// them, so the loader never meets one. A size the loader's guard refuses gets
// an output block of 0 bytes and must be a data error; a size within the
// limit but above the cap is skipped (host memory only). Every other input
// must give the model's outcome and leave the model's region (after a data
// error, possibly without its last symbol).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "image/lzma_header.h"
#include "loader/payload.h"
#include "support/lzma_model.h"
#include "support/test_data.h"

namespace {
constexpr uint32_t kCap = 16u << 20;
constexpr uint8_t kFill = 0xA5;  // the output block before the decode

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "payload_fuzzer: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < payload::header_size || size > (64u << 20)) return 0;
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
  std::memcpy(stream.get(), data, size);
  const auto header = lzma_header::read({data, size}).value();

  if (!payload::read_header(stream.get(), stream.get() + size)) {
    if (header.properties_valid()) fail("a properties byte below 225 refused");
    return 0;
  }
  if (!header.properties_valid()) fail("a properties byte of 225 or more taken");
  if (decoder_state.lc != header.lc() || decoder_state.lp != header.lp() || decoder_state.pb != header.pb())
    fail("properties split wrongly");
  if (kernel_size != header.size_low()) fail("kernel_size is not the size field's low half");
  if (payload_remaining != size - payload::header_size || payload_cursor != stream.get() + payload::header_size)
    fail("reader not left on the first range-coded byte");

  const uint32_t ksize = kernel_size;
  const bool refused = ksize - 1 >= test_data::kMaxKernelSize;
  if (!refused && ksize > kCap) return 0;
  const uint32_t out_size = refused ? 0 : ksize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
  std::memset(out.get(), kFill, out_size);
  std::unique_ptr<uint32_t[]> probs(new uint32_t[test_data::probability_entries(decoder_state.lc, decoder_state.lp)]);
  decoder_state.probs = probs.get();
  CLzmaDec dec;
  std::memset(&dec, 0, sizeof dec);
  const bool ok = payload::decode(out.get(), &dec);
  if (refused) {
    if (ok) fail("a refused size decoded");
    return 0;
  }

  const std::vector<uint8_t> prior(ksize, kFill);
  const auto m = lzma_model::decode(header.lc(), header.lp(), header.pb(),
                                    std::span(data, size).subspan(payload::header_size), ksize, prior);
  if (ok != m.ok) fail(ok ? "decoded where the model finds a data error" : "a data error where the model decodes");
  if (!lzma_model::loader_written(m, {out.get(), out_size}, prior)) fail("output region differs from the model's");
  if (ok && dec.dicPos != m.produced) fail("produced count differs from the model's");
  return 0;
}
