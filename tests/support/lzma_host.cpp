#include "support/lzma_host.h"

#include <stdexcept>

extern "C" {
#include "LzmaEnc.h"
}
#include "loader/payload.h"

namespace lzma_host {
namespace {
void* sz_alloc(void*, size_t n) { return n ? ::operator new(n) : nullptr; }
void sz_free(void*, void* p) { ::operator delete(p); }
ISzAlloc g_alloc = {sz_alloc, sz_free};
}  // namespace

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const EncodeOptions& opt) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = opt.level;
  props.dictSize = opt.dict;
  props.lc = opt.lc;
  props.lp = opt.lp;
  props.pb = opt.pb;
  props.writeEndMark = opt.end_marker ? 1 : 0;
  props.numThreads = 1;
  LzmaEncProps_Normalize(&props);

  std::vector<uint8_t> out(13 + data.size() + data.size() / 2 + 1024);
  SizeT out_len = out.size() - 13;
  uint8_t header[LZMA_PROPS_SIZE];
  SizeT header_len = sizeof header;
  SRes res = LzmaEncode(out.data() + 13, &out_len, data.data(), data.size(), &props, header,
                        &header_len, props.writeEndMark, nullptr, &g_alloc, &g_alloc);
  if (res != SZ_OK || header_len != 5) throw std::runtime_error("LZMA encoder failed");
  for (int i = 0; i < 5; i++) out[i] = header[i];
  out.resize(13 + out_len);
  set_size(out, data.size());
  return out;
}

void set_size(std::vector<uint8_t>& stream, uint64_t size) {
  for (int i = 0; i < 8; i++) stream.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
}

void set_dict(std::vector<uint8_t>& stream, uint32_t dict) {
  for (int i = 0; i < 4; i++) stream.at(1 + i) = static_cast<uint8_t>(dict >> (8 * i));
}

HostDecode decode(const std::vector<uint8_t>& stream, uint8_t fill, uint32_t max_out) {
  HostDecode r;
  if (stream.size() < 13) throw std::invalid_argument("stream shorter than its header");
  r.header_accepted = payload::read_header(stream.data(), stream.data() + stream.size());
  r.kernel_size = kernel_size;
  if (!r.header_accepted) return r;
  r.lc = decoder_state.lc;
  r.lp = decoder_state.lp;
  r.pb = decoder_state.pb;
  std::vector<uint32_t> probs(payload::probability_count(r.lc, r.lp));
  decoder_state.probs = probs.data();
  const uint32_t n = kernel_size <= max_out ? kernel_size : max_out;
  r.out.assign(n, fill);
  CLzmaDec dec;
  // Sizes the guard refuses never reach the output, so a capped buffer is safe.
  r.ok = payload::decode(r.out.data(), &dec);
  return r;
}

}  // namespace lzma_host
