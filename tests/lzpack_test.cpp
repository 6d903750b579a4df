// lzpack's streams: their header, their decoding by the SDK's own tool, the
// kernel sizes refused, and how tight they pack.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/elf.h"
#include "support/image_builder.h"
#include "support/test_data.h"

namespace {

using bench::read_file;
using image_builder::list_dir;
using image_builder::make_temp_dir;
using image_builder::run_command;
using Bytes = std::vector<uint8_t>;

// Packs kernels with the lzpack program under several settings and has lzma_alone unpack the
// results, so the streams are judged by a separate decoder. Header fields are compared with values
// computed here. Refused sizes are checked through the exit status, the error line and the output
// directory, and the last test compares packed lengths on the sample kernel.
constexpr uint32_t kLimit = test_data::kMaxKernelSize;
const std::string kLimitDec = std::to_string(kLimit);


// Sizes are tried in ascending order, so the first that holds d is the smallest. For 5,000,000, 2
// << 21 = 4,194,304 is too small and 3 << 21 = 6,291,456 is returned. The loop ends at 30 because
// 3u << 31 would not fit in 32 bits; a larger d comes back unchanged.
uint32_t stated_dict(uint32_t d) {  // the encoder states the next 2^n or 3*2^n
  for (int i = 11; i <= 30; i++) {
    if (d <= (2u << i)) return 2u << i;
    if (d <= (3u << i)) return 3u << i;
  }
  return d;
}

// A failed decode gives an empty vector, with the tool's messages in err if one was passed, so a
// comparison with non-empty data also catches the failure.
Bytes decode_with_lzma_alone(const Bytes& stream, std::string* err = nullptr) {
  auto dir = make_temp_dir("decode");
  std::string in = dir.path + "/in.lzma", out = dir.path + "/out.bin";
  image_builder::write_file(in, stream);
  const auto r = run_command({"lzma_alone", "d", in, out});
  if (r.status != 0) {
    if (err) *err = r.err + r.out;
    return {};
  }
  return read_file(out);
}

struct PackCase {
  int lc, lp, pb;
  bool end_marker;
  uint32_t dict;
};

TEST(Lzpack, StreamsDecodeBackWithTheirHeader) {
  const Bytes data = test_data::kernel_like(300'001, 3);
  const std::vector<PackCase> cases = {
      {1, 2, 2, false, 8u << 20}, {3, 0, 2, false, 1u << 16}, {0, 0, 0, true, 5'000'000},
      {8, 4, 4, false, 3u << 20}, {1, 2, 2, true, 4096},
  };
  const std::string in = write_temp_file(data);
  for (auto& c : cases) {
    SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + " pb " + std::to_string(c.pb) +
                 (c.end_marker ? " end marker" : "") + " dict " + std::to_string(c.dict));
    auto dir = make_temp_dir("pack");
    std::vector<std::string> argv = {LZPACK, "--lc", std::to_string(c.lc), "--lp", std::to_string(c.lp),
                                     "--pb", std::to_string(c.pb), "--dict", std::to_string(c.dict)};
    if (c.end_marker) argv.push_back("--end-marker");
    argv.insert(argv.end(), {in, dir.path + "/out.lzma"});
    const auto r = run_command(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.lzma"}) << "no temp file left";
    const Bytes s = read_file(dir.path + "/out.lzma");
    ASSERT_GT(s.size(), 13u);
    // One byte carries all three settings: lc 1, lp 2, pb 2 give (2 * 5 + 2) * 9 + 1 = 109, and 8,
    // 4, 4 give 224.
    EXPECT_EQ(s[0], (c.pb * 5 + c.lp) * 9 + c.lc);
    EXPECT_EQ(uint32_t(s[1] | s[2] << 8 | s[3] << 16 | uint32_t(s[4]) << 24), stated_dict(c.dict));
    uint64_t size = 0;
    for (int i = 0; i < 8; i++) size |= uint64_t(s[5 + i]) << (8 * i);
    EXPECT_EQ(size, data.size()) << "the exact size is stated, end marker or not";
    EXPECT_EQ(decode_with_lzma_alone(s), data);

    // Only a stream with the end marker can be decoded without its size.
    Bytes unsized = s;
    // Bytes 5 to 12 hold the size, and all ones there means unknown, so only an end marker can
    // tell the decoder where to stop.
    std::fill(unsized.begin() + 5, unsized.begin() + 13, 0xFF);
    std::string err;
    Bytes d = decode_with_lzma_alone(unsized, &err);
    if (c.end_marker)
      EXPECT_EQ(d, data) << err;
    else
      EXPECT_NE(d, data);
  }
}

TEST(Lzpack, RefusesKernelSizesAndLeavesNothing) {
  const std::vector<std::pair<std::string, size_t>> cases = {{"empty", 0}, {"one over", kLimit + 1}};
  for (auto& [name, n] : cases) {
    SCOPED_TRACE(name);
    auto dir = make_temp_dir("refuse");
    const auto r = run_command({LZPACK, write_temp_file(Bytes(n, 0)), dir.path + "/out.lzma"});
    EXPECT_NE(r.status, 0);
    // An empty err would pass this line too, since npos equals size_t(0) - 1; the searches below
    // rule that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(std::to_string(n) + " bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 to " + kLimitDec + " (0x017A0000)"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

// lzpack is set for tight packing: never worse than the SDK's own tool at the same lc/lp/pb/dict.
TEST(Lzpack, PacksAtLeastAsTightAsTheSdkTool) {
  auto dir = make_temp_dir("tight");
  const std::string ref = dir.path + "/ref.lzma";
  const auto r = run_command({"lzma_alone", "e", SAMPLE_KERNEL_BIN, ref, "-lc1", "-lp2", "-pb2", "-d23"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes mine = lzpack(read_file(SAMPLE_KERNEL_BIN));
  EXPECT_LE(mine.size(), read_file(ref).size());
  // A shorter stream counts only if it still unpacks to the same kernel.
  EXPECT_EQ(decode_with_lzma_alone(mine), read_file(SAMPLE_KERNEL_BIN));
}

}  // namespace
