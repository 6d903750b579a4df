// lzpack: compresses a raw kernel into one LZMA-alone stream for the boot image,
// or checks that a ready stream has a header the loader will accept.
//
//   lzpack [--lc N] [--lp N] [--pb N] [--dict BYTES] [--fb N] [--mc N] [--end-marker] KERNEL OUT
//   lzpack --check [--allow-bad-header] STREAM
//
// Stream layout (image/lzma_header.h): byte 0 properties, bytes 1-4 dictionary
// size (rounded by the encoder), bytes 5-12 uncompressed size (always the exact
// size: the loader sizes its output from it), then the coded data.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern "C" {
#include "LzmaEnc.h"
}

#include "image/layout.h"
#include "image/lzma_header.h"
#include "image/tool_io.h"

namespace {

using tool_io::fail;
using tool_io::hex;
using tool_io::read_all;
using tool_io::read_sized;
using tool_io::write_out;

constexpr uint64_t kMaxKernel = MAX_KERNEL_SIZE;  // what fits below the loader's link address

// --- encoder glue ---
void* sz_alloc(void*, size_t size) { return std::malloc(size); }
void sz_free(void*, void* p) { std::free(p); }
// Passed to the encoder twice, as the allocator for its small blocks and for its large ones.
ISzAlloc g_alloc = {sz_alloc, sz_free};

// The encoder sees only the address of `s` and hands it back to mem_read, which casts it to the
// whole struct. That cast holds only while `s` is the first member.
struct MemIn {
  ISeqInStream s;
  const uint8_t* data;
  size_t left;
};
// `*size` is the room in `buf` on entry and the bytes delivered on return. With 10 bytes left and
// room for 4, the calls give 4, 4, 2 and then 0; zero with SZ_OK is how the encoder learns that
// the input has ended.
SRes mem_read(void* p, void* buf, size_t* size) {
  auto* in = static_cast<MemIn*>(p);
  size_t n = *size < in->left ? *size : in->left;
  std::memcpy(buf, in->data, n);
  in->data += n;
  in->left -= n;
  *size = n;
  return SZ_OK;
}

// Laid out like MemIn: `s` must stay first for the cast in vec_write.
struct VecOut {
  ISeqOutStream s;
  std::vector<uint8_t>* out;
};
// Appends, so whatever `out` already holds stays in front. The encoder takes a return below `size`
// as a write error.
size_t vec_write(void* p, const void* buf, size_t size) {
  auto* o = static_cast<VecOut*>(p);
  auto* b = static_cast<const uint8_t*>(buf);
  o->out->insert(o->out->end(), b, b + size);
  return size;
}

// lc + lp also sets how much memory the loader needs above its stack: the defaults give 1846 +
// (768 << 3) = 7990 probabilities of four bytes each.
struct Options {
  int lc = 1, lp = 2, pb = 2;
  uint32_t dict = 8u << 20;
  // Measured on MIPS shared libraries (2-7 MiB): fb 128 with 128 match-finder
  // cycles packs tightest; fb 64 and fb 273 both come out larger.
  int fb = 128;
  uint32_t mc = 128;
  bool end_marker = false;
};

// Builds the 13-byte header in the output first, then lets the encoder append the coded data
// behind it.
std::vector<uint8_t> compress(const std::vector<uint8_t>& src, const Options& o) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = o.dict;
  props.lc = o.lc;
  props.lp = o.lp;
  props.pb = o.pb;
  props.algo = 1;
  props.btMode = 1;
  props.numHashBytes = 4;
  props.fb = o.fb;
  props.mc = o.mc;
  props.writeEndMark = o.end_marker ? 1 : 0;
  props.numThreads = 1;
  // Fills in only what is still unset, so it has to follow the assignments above.
  LzmaEncProps_Normalize(&props);

  CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
  if (!enc) fail("out of memory");
  if (LzmaEnc_SetProps(enc, &props) != SZ_OK) {
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    fail("the encoder refused the settings");
  }
  // The encoder writes the properties byte and the dictionary size into these five bytes; the loop
  // below adds the eight size bytes, lowest first. A size of 0x00123456 becomes 56 34 12 and five
  // zeros.
  std::vector<uint8_t> out(LZMA_PROPS_SIZE);
  SizeT psize = LZMA_PROPS_SIZE;
  LzmaEnc_WriteProperties(enc, out.data(), &psize);
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(uint64_t(src.size()) >> (8 * i)));
  // A guess at the packed size to spare reallocations; the vector still grows if the stream is
  // longer.
  out.reserve(src.size() / 3 + 4096);

  MemIn in{{mem_read}, src.data(), src.size()};
  VecOut vo{{vec_write}, &out};
  SRes r = LzmaEnc_Encode(enc, &vo.s, &in.s, nullptr, &g_alloc, &g_alloc);
  LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
  if (r != SZ_OK) fail("the encoder failed (error " + std::to_string(r) + ")");
  return out;
}


// Returns 0 for an acceptable header; every refusal leaves through fail() with exit status 1. The
// small read limit stops the reading after the first block, and the size is reported only for a
// file shorter than the header, where it is exact.
int check(const std::string& path, bool allow_bad_header) {
  std::vector<uint8_t> s = read_all(path, lzma_header::kSize);
  const std::optional<lzma_header::Header> h = lzma_header::read(s);
  if (!h)
    fail(path + " is " + std::to_string(s.size()) + " bytes; an LZMA stream must be at least " +
         std::to_string(lzma_header::kSize) + " bytes (its header)");
  // Even with the header's values waived, the 13 bytes must be there, since the loader reads them
  // without a bounds test.
  if (allow_bad_header) return 0;
  if (!h->properties_valid())
    fail(path + " has properties byte " + std::to_string(h->properties) + "; it must be below " +
         std::to_string(lzma_header::kPropertiesLimit));
  const uint64_t size = h->uncompressed_size;
  // All-ones would also fail the range test below; testing it first gives it a message of its own.
  if (!h->size_stated())
    fail(path + " does not state its uncompressed size (all-ones); it must be 1 to " +
         std::to_string(kMaxKernel) + " (" + hex(kMaxKernel) + ") bytes");
  // The same range as the loader's decode step accepts, but tested on all 64 bits, whereas the
  // loader keeps only the low 32.
  if (size == 0 || size > kMaxKernel)
    fail(path + " states an uncompressed size of " + std::to_string(size) + " bytes; it must be 1 to " +
         std::to_string(kMaxKernel) + " (" + hex(kMaxKernel) + ") bytes");
  return 0;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so 0x800000 is 8388608 and 010 is 8. An
// empty value, trailing characters and overflow are refused along with values outside lo to hi.
long parse_num(std::string_view opt, const char* arg, long lo, long hi) {
  if (!arg) fail(std::string(opt) + " needs a value");
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 0);
  if (errno || end == arg || *end || v < lo || v > hi)
    fail(std::string(opt) + " " + arg + " is out of range; it must be " + std::to_string(lo) + " to " +
         std::to_string(hi));
  return v;
}

[[noreturn]] void usage() {
  fail("usage: lzpack [--lc N] [--lp N] [--pb N] [--dict BYTES] [--fb N] [--mc N] [--end-marker] KERNEL OUT"
       " | lzpack --check [--allow-bad-header] STREAM");
}

}  // namespace

int main(int argc, char** argv) {
  tool_io::g_program = "lzpack";
  Options o;
  bool check_mode = false, allow_bad = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // The extra i++ steps over the value just used. When the option comes last, `next` is null and
    // parse_num fails before that.
    if (a == "--lc") o.lc = int(parse_num(a, next, 0, 8)), i++;
    else if (a == "--lp") o.lp = int(parse_num(a, next, 0, 4)), i++;
    else if (a == "--pb") o.pb = int(parse_num(a, next, 0, 4)), i++;
    else if (a == "--dict") o.dict = uint32_t(parse_num(a, next, 4096, 1L << 27)), i++;
    else if (a == "--fb") o.fb = int(parse_num(a, next, 5, 273)), i++;
    else if (a == "--mc") o.mc = uint32_t(parse_num(a, next, 1, 1L << 30)), i++;
    else if (a == "--end-marker") o.end_marker = true;
    else if (a == "--check") check_mode = true;
    else if (a == "--allow-bad-header") allow_bad = true;
    else if (a.starts_with("-") && a.size() > 1) fail("unknown option " + std::string(a));
    else files.emplace_back(a);
  }
  // Encoder options given together with --check are parsed and range-checked but have no effect.
  if (check_mode) {
    if (files.size() != 1) usage();
    return check(files[0], allow_bad);
  }
  if (files.size() != 2 || allow_bad) usage();

  const std::vector<uint8_t> kernel = read_sized(files[0], kMaxKernel, "a kernel");
  // Compression finishes before write_out starts, so an encoder failure leaves an existing output
  // file as it was.
  write_out(files[1], compress(kernel, o));
  return 0;
}
