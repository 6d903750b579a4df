// mkimage's refusals and its outputs: every refusal is one line on stderr and
// leaves no output behind; a missing tool-chain names its package.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/elf.h"
#include "support/image_builder.h"
#include "support/test_data.h"

namespace {

using bench::read_file;
using image_builder::CommandResult;
using image_builder::list_dir;
using image_builder::make_temp_dir;
using image_builder::run_command;
using test_data::stream_header;
using Bytes = std::vector<uint8_t>;

// Feeds the image builder input it must refuse and checks the exit status, the error text and the
// output directory. Most refusals sit in one table: each row holds a function that makes the
// options, and a single parameterised test calls it, builds into a directory already filled with
// old outputs and looks for the row's text in the error. The tests after it run the mkimage
// program directly, to compare failed builds with a good one and to try a tool-chain that does not
// exist.
constexpr uint32_t kLimit = test_data::kMaxKernelSize;

// Kept in name order, because a good build's directory listing is compared with this vector
// element by element.
const std::vector<std::string> kOutputs = {"loader.bin", "loader.elf", "loader.linked.elf", "loader.map",
                                           "payload.lzma"};

// An earlier build's outputs in `dir`.
void plant_stale_outputs(const std::string& dir) {
  // A failed ASSERT_TRUE returns from this function only, so the calling test carries on with
  // whatever files were planted before it.
  for (auto& n : kOutputs) {
    std::string p = dir + "/" + n;
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("stale", f);
    std::fclose(f);
  }
}

// Refusals: each is one line on stderr naming the limit or the fault, and
// leaves nothing behind, not even an earlier build's outputs.

struct Refusal {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters and
  // digits.
  std::string name;
  std::function<ImageOptions()> opts;  // made when the case runs: some inputs are 24 MB
  std::string says;                    // the line must contain this
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public testing::TestWithParam<Refusal> {};

// The old outputs are planted before the build, so an empty listing shows that they were removed,
// not merely that nothing new was written. The directory is set after opts() has run, which keeps
// the table rows free of it.
TEST_P(Refused, OneLineAndNoOutputs) {
  const Refusal& c = GetParam();
  auto out = make_temp_dir("refused");
  plant_stale_outputs(out.path);
  ImageOptions o = c.opts();
  o.out_dir = out.path;
  BuildResult r = build_image(o);
  EXPECT_NE(r.status, 0);
  // Must come before the line check: with an empty err, find gives npos and size() - 1 wraps to
  // the same value, so the comparison would hold.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
  EXPECT_TRUE(r.err.starts_with("mkimage: ")) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_TRUE(list_dir(r.dir).empty()) << "left behind in the out folder";
}

std::string payload(const Bytes& b) { return write_temp_file(b, ".lzma"); }
// Only the maker b is stored when the table is built; the bytes and their file are produced when
// the returned function is called.
auto with_payload(std::function<Bytes()> b) {
  return [b] { return ImageOptions{.payload_path = payload(b())}; };
}
auto with_kernel(size_t n) {
  return [n] { return ImageOptions{.kernel_path = write_temp_file(Bytes(n, 0))}; };
}
// The lambda captures n by value, because the string behind the reference may be a temporary that
// is gone by the time the case runs.
auto with_notice(const std::string& n) {
  return [n] { return ImageOptions{.kernel_path = write_temp_file({1, 2, 3}), .notice = n}; };
}
// Same as with_payload but with allow_bad_header set, to show that a refusal holds even then.
auto lenient_payload(std::function<Bytes()> b) {
  return [b] { return ImageOptions{.payload_path = payload(b()), .allow_bad_header = true}; };
}
auto header(uint8_t props, uint64_t size, size_t tail) {
  return [=] { return stream_header(props, size, tail); };
}
// A good kernel build with wrong arguments before and after the good ones.
auto with_args(std::vector<std::string> before, std::vector<std::string> after) {
  // Both vectors are copied into the lambda, which outlives this call. The valid kernel leaves the
  // extra arguments as the only thing to refuse.
  return [=] {
    return ImageOptions{.kernel_path = write_temp_file({1, 2, 3}), .args_before = before, .args_after = after};
  };
}
auto with_kernel_path(const std::string& path) {
  return [=] { return ImageOptions{.kernel_path = path}; };
}
auto with_payload_path(const std::string& path) {
  return [=] { return ImageOptions{.payload_path = path}; };
}

const std::string kLimitDec = std::to_string(kLimit);

// Many rows sit just past a limit. The properties byte 225 is one above the largest valid value,
// (4 * 5 + 4) * 9 + 8 = 224, while 0x6D = 109 is valid (lc 1, lp 2, pb 2), so the rows using it
// fail on a size instead. In ImageOverLimitRounded the stated size of 16 is fine, but 13 header
// bytes and a tail of kLimit - 13 already make kLimit bytes before any loader code is added.
INSTANTIATE_TEST_SUITE_P(
    Build, Refused,
    testing::Values(
        Refusal{"KernelEmpty", with_kernel(0), kLimitDec},
        Refusal{"KernelOneOverLimit", with_kernel(kLimit + 1), kLimitDec},
        Refusal{"StreamOf12Bytes", with_payload([] { return Bytes(12, 0x5D); }), "at least 13"},
        Refusal{"StreamOf12BytesEvenLenient", lenient_payload([] { return Bytes(12, 0x5D); }), "at least 13"},
        Refusal{"Properties225", with_payload(header(225, 100, 20)), "below 225"},
        Refusal{"StatedSizeZero", with_payload(header(0x6D, 0, 20)), kLimitDec},
        Refusal{"StatedSizeOneOverLimit", with_payload(header(0x6D, kLimit + 1ull, 20)), kLimitDec},
        Refusal{"StatedSizeAllOnes", with_payload(header(0x6D, ~0ull, 20)), kLimitDec},
        Refusal{"ImageOverLimitRounded", with_payload(header(0x6D, 16, kLimit - 13)), "0x017A0000"},
        Refusal{"NoticeWithPercent", with_notice("100% done"), "'%'"},
        Refusal{"NoticeWithLineFeed", with_notice("two\nlines"), "line feed"},
        Refusal{"Notice256", with_notice(std::string(256, 'n')), "at most 256"},
        Refusal{"NoInput", [] { return ImageOptions{}; }, "--kernel"},
        Refusal{"UnknownOptionFirst", with_args({"--frobnicate"}, {}), "unknown argument '--frobnicate'"},
        Refusal{"UnknownArgumentLast", with_args({}, {"stray"}), "unknown argument 'stray'"},
        Refusal{"OptionWithoutValueLast", with_args({}, {"--lc"}), "--lc needs a value"},
        Refusal{"OptionFollowedByOption", with_args({"--payload"}, {}), "--payload needs a value"},
        Refusal{"KernelIsADirectory", with_kernel_path(BUILD_DIR), "kernel " BUILD_DIR " is a directory"},
        Refusal{"PayloadIsADirectory", with_payload_path(BUILD_DIR), "payload " BUILD_DIR " is a directory"},
        Refusal{"KernelIsADevice", with_kernel_path("/dev/null"), "kernel /dev/null is not a regular file"},
        Refusal{"PayloadIsADevice", with_payload_path("/dev/zero"), "payload /dev/zero is not a regular file"},
        Refusal{"KernelMissing", with_kernel_path(BUILD_DIR "/no-such-kernel"), "no-such-kernel not found"}),
    [](const testing::TestParamInfo<Refusal>& i) { return i.param.name; });

// A failed build takes the outputs of an earlier one with it; a good one replaces them.
TEST(Outputs, StaleOnesNeverSurvive) {
  const std::vector<std::string>& names = kOutputs;
  auto dir = make_temp_dir("stale");
  auto plant = [&] { plant_stale_outputs(dir.path); };
  const std::string kernel = write_temp_file(test_data::kernel_like(3000));
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> failing = {
      {"bad notice", {"--kernel", kernel, "--notice", "50%"}},
      {"empty kernel", {"--kernel", write_temp_file({}), "--notice", "x"}},
      {"short stream", {"--payload", payload(Bytes(5, 0)), "--notice", "x"}},
      {"image too large", {"--payload", payload(stream_header(0x6D, 16, kLimit)), "--notice", "x"}},
  };
  for (auto& c : failing) {
    SCOPED_TRACE(c.name);
    // Planted again for each case, since the previous refusal should have emptied the directory
    // and would leave nothing to test.
    plant();
    std::vector<std::string> argv = {MKIMAGE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--out", dir.path});
    CommandResult r = run_command(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(list_dir(dir.path).empty()) << r.err;
  }
  plant();
  CommandResult ok = run_command({MKIMAGE, "--kernel", kernel, "--notice", "x", "--out", dir.path});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(list_dir(dir.path), names);
  // The listing alone cannot tell a new file from a planted one of the same name, so the contents
  // are compared too.
  for (auto& n : names) EXPECT_NE(read_file(dir.path + "/" + n), Bytes({'s', 't', 'a', 'l', 'e'})) << n;
}

TEST(Outputs, MissingToolChainNamesThePackage) {
  auto dir = make_temp_dir("nocross");
  // env sets the variable for this one command, leaving the other tests' tool-chain alone. The
  // one-byte kernel and the short notice are acceptable input, so the tool-chain prefix is what
  // makes the build fail.
  CommandResult r = run_command({"env", "CROSS_COMPILE=/nonexistent/mips-linux-gnu-", MKIMAGE, "--kernel",
                                 write_temp_file({1}), "--notice", "x", "--out", dir.path});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find("gcc-mips-linux-gnu"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scripts/setup"), std::string::npos) << r.err;
  EXPECT_TRUE(list_dir(dir.path).empty());
}

}  // namespace
