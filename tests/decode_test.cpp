// The decode step on the bench, over small streams made here: where the output
// stops, what stays untouched, which cut or damaged inputs are data errors.
// Every case is checked against the plain data and against the reference
// model of the decode (lzma_model), which shares no code with the loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/board.h"
#include "image/lzma_header.h"
#include "support/boot_run.h"
#include "support/expect.h"
#include "support/image_builder.h"
#include "support/lzma_host.h"
#include "support/lzma_model.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bench::StopReason;
using boot_run::Boot;
using boot_run::LoaderImage;
using boot_run::wire;
using expect::hex;
using test_data::probability_bytes;
using test_data::probability_entries;

constexpr uint32_t kLoad = bench::kLoadAddress;
constexpr uint32_t kLink = bench::kLinkAddress;
constexpr uint8_t kFill = 0x5A;

const std::string kNotice = "Decode bench";
const std::string kGoodBoot = test_data::good_boot(kNotice);
const std::string kDataError = test_data::data_error(kNotice);

Bytes cut(const Bytes& s, size_t n) { return Bytes(s.begin(), s.begin() + std::min(n, s.size())); }

struct BootedStream {
  BuildResult build;
  LoaderImage image;
  Boot boot;
  unsigned lc = 1, lp = 2;
  uint32_t model_end() const { return image.sym("stack_top") + probability_bytes(lc, lp); }
};

// Builds the image around `stream` (header taken as it is) and boots it with RAM filled.
BootedStream boot_stream(const Bytes& stream) {
  BootedStream r;
  const auto h = lzma_header::read(stream).value();
  r.lc = h.lc();
  r.lp = h.lp();
  auto [build, image] =
      boot_run::build_and_load({.payload_path = write_temp_file(stream, ".lzma"), .notice = kNotice, .allow_bad_header = true});
  r.build = std::move(build);
  r.image = std::move(image);
  r.boot = boot_run::boot(r.image, {.ram_fill = kFill});
  return r;
}

uint8_t before(const LoaderImage& im, uint32_t addr) {
  return addr >= kLoad && addr - kLoad < im.raw.size() ? im.raw[addr - kLoad] : kFill;
}

// The kernel region as the monitor left it: the image, then the fill.
Bytes prior_region(const LoaderImage& im, uint32_t size) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; i++) b[i] = before(im, kLoad + i);
  return b;
}

// The model's decode of `stream` (header taken as it is) over `prior`.
lzma_model::Result model_decode(const Bytes& stream, Bytes prior) {
  const auto h = lzma_header::read(stream).value();
  if (!h.properties_valid()) throw std::runtime_error("properties byte refused");
  if (prior.empty()) prior.assign(h.size_low(), kFill);
  return lzma_model::decode(h.lc(), h.lp(), h.pb(), std::span(stream).subspan(lzma_header::kSize), h.size_low(),
                            std::move(prior));
}
bool model_ok(const Bytes& stream) { return model_decode(stream, {}).ok; }

// The first `written` bytes of the kernel region hold the data; every other
// RAM byte outside the loader's copy, BSS, stack and model is as the monitor left it.
void expect_memory(BootedStream& r, const Bytes& data, size_t written) {
  bench::Board& b = *r.boot.board;
  const Bytes got = b.read(kLoad, uint32_t(written));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the first " << written << " bytes";
  const auto changed =
      expect::first_change(b, r.image, kFill, {{kLoad, kLoad + uint32_t(written)}, {kLink, r.model_end()}});
  if (changed)
    ADD_FAILURE() << "changed at " << hex(*changed) << " (kernel region starts at 0x80060000, " << written
                  << " bytes expected written)";
}

// The kernel region on the bench against the model's decode over the same
// prior contents; returns how many bytes the loader wrote (0 after a failure).
size_t expect_region(BootedStream& r, const lzma_model::Result& m) {
  const uint32_t size = uint32_t(m.region.size());
  const Bytes got = r.boot.board->read(kLoad, size);
  const auto w = lzma_model::loader_written(m, got, prior_region(r.image, size));
  if (!w) {
    const auto d = std::mismatch(got.begin(), got.end(), m.region.begin());
    ADD_FAILURE() << "kernel region differs from the model's at offset " << (d.first - got.begin()) << " (model "
                  << (m.ok ? "succeeded" : "failed") << ", produced " << m.produced << ", last symbol at "
                  << m.last_symbol_start << ")";
  }
  return w.value_or(0);
}

void expect_handed_off(BootedStream& r) {
  EXPECT_TRUE(r.boot.handed_off) << bench::to_string(r.boot.result.reason) << " at " << hex(r.boot.result.pc) << " "
                                 << r.boot.result.error;
  EXPECT_EQ(r.boot.console(), wire(kGoodBoot));
}

// The data-error road: its two lines, the loader's own halt, no cache walk,
// nothing more on a second run.
void expect_data_error(BootedStream& r) { expect::halt(r.boot, r.image, kDataError); }

// ---------------------------------------------------------------------------
// Streams that decode: how many bytes land, and that the rest stays.

struct GoodCase {
  std::string name;
  Bytes data;       // the plain bytes the stream carries
  Bytes stream;     // as booted
  uint32_t size;    // stated kernel size
  size_t written;   // bytes the rules say land: min(size, data)
  bool inside_run = false;  // the size cuts the output inside a run of 'A' longer than a match
};

std::vector<GoodCase> good_cases() {
  std::vector<GoodCase> cases;
  const Bytes data = test_data::kernel_like(40000);
  const Bytes plain = lzma_host::encode(data);
  const Bytes marked = lzma_host::encode(data, {.end_marker = true});
  cases.push_back({"size equal to the data", data, plain, 40000, 40000});
  cases.push_back({"size equal to the data, end marker", data, marked, 40000, 40000});
  for (uint32_t extra : {1u, 31u, 1000u}) {
    Bytes s = marked;
    lzma_host::set_size(s, data.size() + extra);
    cases.push_back({"end marker, size larger by " + std::to_string(extra), data, s, 40000 + extra, 40000});
  }
  for (uint32_t k : {1u, 20001u, 39999u}) {
    Bytes s = plain;
    lzma_host::set_size(s, k);
    cases.push_back({"size cut to " + std::to_string(k), data, s, k, k});
  }
  for (uint8_t first : {uint8_t(0x01), uint8_t(0xFF)}) {
    // The range coder's first start byte is not examined.
    Bytes s = plain;
    s.at(13) = first;
    cases.push_back({"start byte " + hex(first), data, s, 40000, 40000});
  }
  {
    // A run far longer than the longest match (273 bytes): cuts land inside a match.
    Bytes run = test_data::kernel_like(30000, 3);
    run.insert(run.end(), 6000, 'A');
    const Bytes tail = test_data::kernel_like(3000, 4);
    run.insert(run.end(), tail.begin(), tail.end());
    const Bytes s0 = lzma_host::encode(run);
    for (uint32_t k : {30000u + 1000u, 30000u + 1137u, 30000u + 4100u}) {
      Bytes s = s0;
      lzma_host::set_size(s, k);
      cases.push_back({"size inside a long match: " + std::to_string(k), run, s, k, k, true});
    }
  }
  {
    // An end marker followed by a code other than 0 (the last byte damaged, the
    // marker still decoded): the end marker alone ends the stream.
    Bytes s = marked;
    lzma_host::set_size(s, data.size() + 100);
    const uint8_t last = s.back();
    bool found = false;
    for (unsigned x = 1; x < 256 && !found; x++) {
      s.back() = uint8_t(last ^ x);
      const auto m = model_decode(s, {});
      found = m.ok && m.end_marker && m.code != 0 && m.consumed == s.size() - 13 && m.produced == data.size() &&
              std::equal(data.begin(), data.end(), m.region.begin());
    }
    if (!found) throw std::runtime_error("no damaged last byte keeps the end marker");
    cases.push_back({"end marker, then a code other than 0", data, s, 40100, 40000});
  }
  for (const auto& [lc, lp, pb] : {std::array{0, 0, 0}, std::array{8, 4, 4}, std::array{3, 0, 1}}) {
    const Bytes s = lzma_host::encode(data, {.lc = lc, .lp = lp, .pb = pb});
    cases.push_back({"lc " + std::to_string(lc) + " lp " + std::to_string(lp) + " pb " + std::to_string(pb), data, s,
                     40000, 40000});
  }
  {
    // End marker as the first symbol: nothing to write.
    Bytes s = lzma_host::encode({}, {.end_marker = true});
    lzma_host::set_size(s, 100);
    cases.push_back({"end marker first, size 100", {}, s, 100, 0});
  }
  return cases;
}

TEST(Decode, StreamsThatDecode) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.written, std::min<size_t>(c.size, c.data.size()));
    BootedStream r = boot_stream(c.stream);
    // The model, over the region as the monitor left it.
    const Bytes prior = prior_region(r.image, c.size);
    EXPECT_EQ(lzma_header::read(c.stream)->size_low(), c.size);
    const auto m = model_decode(c.stream, prior);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.produced, c.written);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.begin() + long(c.written), m.region.begin()));
    EXPECT_TRUE(std::equal(prior.begin() + long(c.written), prior.end(), m.region.begin() + long(c.written)));
    // The bench.
    expect_handed_off(r);
    if (!r.boot.handed_off) continue;
    EXPECT_EQ(expect_region(r, m), c.written);
    EXPECT_EQ(r.boot.board->read32(r.image.sym("kernel_size")), c.size);
    expect_memory(r, c.data, c.written);
    // Past the image, the byte after the output still holds the fill; after a
    // cut inside the run it would otherwise be an 'A'.
    if (c.written >= r.image.raw.size()) {
      EXPECT_EQ(r.boot.board->read(kLoad + uint32_t(c.written), 1)[0], kFill);
    }
    if (c.inside_run) {
      EXPECT_EQ(c.data.at(c.size), 'A');
      EXPECT_GE(c.written, r.image.raw.size());
    }
    // The whole stated size is treated, written or not.
    expect::cache_walk(*r.boot.board, c.size);
  }
}

// ---------------------------------------------------------------------------
// Streams that fail: the data-error road, and only what was decoded until then.

struct BadCase {
  std::string name;
  Bytes data;
  Bytes stream;
  bool cut = false;  // a cut stream: part of the data decodes before the error
};

std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  const Bytes data = test_data::kernel_like(40000, 9);
  const Bytes s = lzma_host::encode(data);
  for (size_t n = 0; n <= 4; n++)
    cases.push_back({std::to_string(n) + " bytes after the header", data, cut(s, 13 + n)});
  cases.push_back({"cut in the middle", data, cut(s, s.size() / 2), true});
  cases.push_back({"cut 40 bytes before its end", data, cut(s, s.size() - 40), true});
  // The first symbol, decoded with range 0xFFFFFFFF and every probability at
  // one half: the is-match bit is 1 when code >= 0x7FFFFC00, then range is
  // 0x800003FF and the is-rep bit is 1 when code - 0x7FFFFC00 >= 0x40000000.
  // code is bytes 14..17, so byte 14 = 0x90 makes a plain match (distance
  // beyond the empty output) and 0xF0 a repeat (nothing to repeat).
  for (uint8_t b14 : {uint8_t(0x90), uint8_t(0xF0)}) {
    Bytes m = s;
    m.at(14) = b14;
    cases.push_back({std::string(b14 == 0x90 ? "match" : "repeat") + " as the first symbol", data, m});
  }
  return cases;
}

TEST(Decode, StreamsThatFail) {
  for (const BadCase& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    BootedStream r = boot_stream(c.stream);
    const auto m = model_decode(c.stream, prior_region(r.image, uint32_t(c.data.size())));
    EXPECT_FALSE(m.ok);
    const size_t w = m.produced;
    EXPECT_TRUE(std::equal(m.region.begin(), m.region.begin() + long(w), c.data.begin()));
    if (c.cut) {
      EXPECT_GT(w, 0u);
      EXPECT_LT(w, c.data.size());
    } else {
      EXPECT_EQ(w, 0u);
    }
    expect_data_error(r);
    expect_memory(r, c.data, expect_region(r, m));
  }
}

// ---------------------------------------------------------------------------
// The shortest input that decodes: n bytes succeed, n - 1 fail. The glue
// counts the final normalisation of the range coder in n.

// Shortest prefix of `stream` the model decodes (success grows with the input).
size_t shortest_input(const Bytes& stream) {
  size_t lo = 13, hi = stream.size();  // lo fails, hi succeeds
  if (!model_ok(stream)) throw std::runtime_error("whole stream does not decode");
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (model_ok(cut(stream, mid)) ? hi : lo) = mid;
  }
  return hi;
}

TEST(Decode, InputCutExactlyWhereTheDecodeEnds) {
  const Bytes data = test_data::kernel_like(12000, 21);
  const Bytes s0 = lzma_host::encode(data);
  auto stream_for = [&](uint32_t k) {
    Bytes s = s0;
    lzma_host::set_size(s, k);
    return s;
  };
  // Sizes whose shortest input equals the next size's, and sizes where it grows.
  std::vector<uint32_t> same, grows;
  for (uint32_t k = 6000; k < 6400 && (same.size() < 3 || grows.size() < 3); k++) {
    const size_t n = shortest_input(stream_for(k)), n1 = shortest_input(stream_for(k + 1));
    ASSERT_LE(n, n1);
    auto& list = n == n1 ? same : grows;
    if (list.size() < 3) list.push_back(k);
  }
  ASSERT_EQ(same.size(), 3u);
  ASSERT_EQ(grows.size(), 3u);
  std::vector<uint32_t> sizes = same;
  sizes.insert(sizes.end(), grows.begin(), grows.end());
  sizes.push_back(uint32_t(data.size()));
  for (uint32_t k : sizes) {
    SCOPED_TRACE("kernel size " + std::to_string(k));
    const Bytes s = stream_for(k);
    const size_t n = shortest_input(s);
    ASSERT_LE(n, s.size());
    for (size_t m = n - std::min<size_t>(n - 13, 6); m < n; m++) ASSERT_FALSE(model_ok(cut(s, m))) << m;
    {
      BootedStream r = boot_stream(cut(s, n));
      expect_handed_off(r);
      EXPECT_EQ(expect_region(r, model_decode(cut(s, n), prior_region(r.image, k))), k);
      expect_memory(r, data, k);
    }
    {
      const Bytes short_one = cut(s, n - 1);
      BootedStream r = boot_stream(short_one);
      expect_data_error(r);
      const auto m = model_decode(short_one, prior_region(r.image, k));
      EXPECT_FALSE(m.ok);
      const size_t w = expect_region(r, m);
      EXPECT_LT(w, k);
      expect_memory(r, data, w);
    }
  }
}

// ---------------------------------------------------------------------------
// The probability array is filled before the input or the size is looked at:
// after a refusal for a short stream or a size, the whole array of the
// header's lc and lp holds 1024 and the word past it is untouched.

TEST(Decode, ArrayFilledBeforeTheInputOrSizeIsChecked) {
  struct Case {
    int lc, lp;
    size_t after_header;  // bytes kept after the header (SIZE_MAX: all)
    uint64_t size;        // stated size (0 keeps the real one)
  };
  const std::vector<Case> table = {
      {1, 2, 0, 0},        {1, 2, 1, 0}, {1, 2, 2, 0}, {1, 2, 3, 0}, {1, 2, 4, 0}, {8, 4, 3, 0}, {0, 0, 4, 0},
      {0, 0, SIZE_MAX, 0x100000000}, {3, 1, SIZE_MAX, test_data::kMaxKernelSize + 1}, {1, 2, SIZE_MAX, 0xFFFFFFFF},
  };
  const Bytes data = test_data::kernel_like(20000, 17);
  for (const Case& c : table) {
    Bytes s = lzma_host::encode(data, {.lc = c.lc, .lp = c.lp});
    if (c.size) lzma_host::set_size(s, c.size);
    s = cut(s, c.after_header == SIZE_MAX ? s.size() : 13 + c.after_header);
    SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + ", " + std::to_string(s.size() - 13) +
                 " bytes after the header, size " + std::to_string(c.size ? c.size : data.size()));
    if (!c.size) {
      EXPECT_FALSE(model_ok(s));
    }
    BootedStream r = boot_stream(s);
    expect_data_error(r);
    const bench::Board& b = *r.boot.board;
    const uint32_t top = r.image.sym("stack_top"), n = probability_entries(c.lc, c.lp);
    for (uint32_t i = 0; i < n; i++)
      if (b.read32(top + 4 * i) != 1024) {
        ADD_FAILURE() << "entry " << i << " of " << n << " holds " << hex(b.read32(top + 4 * i));
        break;
      }
    EXPECT_EQ(b.read32(top + 4 * n), 0x5A5A5A5Au) << "the word past the array";
  }
}

}  // namespace
