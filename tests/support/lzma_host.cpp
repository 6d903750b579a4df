/*
 * Makes LZMA-alone streams in memory with the SDK encoder and patches their header fields. encode
 * leaves 13 bytes free in front of the compressed data, then fills them with the 5 property bytes
 * and the 64-bit size.
 */
#include "support/lzma_host.h"

#include <stdexcept>

extern "C" {
#include "LzmaEnc.h"
}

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

  // Leaves room for data that grows when compressed: 1000 input bytes get 2537, of which the
  // encoder may use 2524.
  std::vector<uint8_t> out(13 + data.size() + data.size() / 2 + 1024);
  SizeT out_len = out.size() - 13;
  uint8_t header[LZMA_PROPS_SIZE];
  SizeT header_len = sizeof header;
  SRes res = LzmaEncode(out.data() + 13, &out_len, data.data(), data.size(), &props, header,
                        &header_len, props.writeEndMark, nullptr, &g_alloc, &g_alloc);
  if (res != SZ_OK || header_len != 5) throw std::runtime_error("LZMA encoder failed");
  for (int i = 0; i < 5; i++) out[i] = header[i];
  out.resize(13 + out_len);
  // The real size is written even when an end marker was requested.
  set_size(out, data.size());
  return out;
}

void set_size(std::vector<uint8_t>& stream, uint64_t size) {
  // Little-endian: 0x1234 puts 0x34 in byte 5 and 0x12 in byte 6. at() throws on a stream too
  // short for the field.
  for (int i = 0; i < 8; i++) stream.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
}

void set_dict(std::vector<uint8_t>& stream, uint32_t dict) {
  for (int i = 0; i < 4; i++) stream.at(1 + i) = static_cast<uint8_t>(dict >> (8 * i));
}

}  // namespace lzma_host
