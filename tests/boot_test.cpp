// The whole boot on the bench, from the monitor's jump to the hand-off: the
// console transcript, the kernel in place, the boot words and stack pointer at
// the kernel's entry, the cache lines treated, memory left alone, the header's
// properties byte and size fields, and the kernel size guard.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/board.h"
#include "support/boot_run.h"
#include "support/expect.h"
#include "support/image_builder.h"
#include "support/lzma_host.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bench::StopReason;
using boot_run::Boot;
using boot_run::Built;
using boot_run::LoaderImage;
using boot_run::wire;
using expect::hex;
using expect::first_change;
using test_data::probability_bytes;

constexpr uint32_t kLoad = bench::kLoadAddress;
constexpr uint32_t kLink = bench::kLinkAddress;
constexpr uint32_t kLimit = test_data::kMaxKernelSize;
constexpr uint32_t kRamBase = 0x80000000;
// Properties compares against this byte repeated as 0x5A5A5A5A, so the two have to change
// together.
constexpr uint8_t kFill = 0x5A;

const std::string kNotice = "Board T, test build";
const std::string kGoodBoot = test_data::good_boot(kNotice);
const std::string kDataError = test_data::data_error(kNotice);
const std::string kBadProps = test_data::bad_properties(kNotice);

Built build_kernel(const Bytes& kernel) {
  return boot_run::build_and_load({.kernel_path = write_temp_file(kernel), .notice = kNotice});
}

// The tests pass streams whose properties byte or size field has been altered on purpose, so the
// build is told to accept a header it could otherwise refuse.
Built build_stream(const Bytes& stream) {
  return boot_run::build_and_load(
      {.payload_path = write_temp_file(stream, ".lzma"), .notice = kNotice, .allow_bad_header = true});
}

// The sample kernel's checksum of its own image (sample-kernel/README.md).
uint32_t sample_sum(const Bytes& k) {
  // Big-endian words are folded in as h * 33 + word, modulo 2^32. A four-byte image 00 00 00 02
  // gives 33 + 2 = 35. One to three bytes left over at the end do not count.
  uint32_t h = 1;
  for (size_t i = 0; i + 4 <= k.size(); i += 4)
    h = h * 33 + (uint32_t(k[i]) << 24 | uint32_t(k[i + 1]) << 16 | uint32_t(k[i + 2]) << 8 | k[i + 3]);
  return h;
}

void expect_kernel(bench::Board& board, const Bytes& kernel) {
  const Bytes got = board.read(kLoad, uint32_t(kernel.size()));
  EXPECT_TRUE(got == kernel) << "kernel of " << kernel.size() << " bytes differs at 0x80060000";
}

// ---------------------------------------------------------------------------
// The sample kernel, booted once with RAM filled with a pattern (ctest runs the
// group in one process: tests/CMakeLists.txt).

class SampleKernel : public ::testing::Test {
 protected:
  // The state is static because the suite boots once and its tests read the results. What was seen
  // at the kernel's entry is copied out here, since the same board then goes on to run the kernel.
  static inline std::unique_ptr<Built> built;
  static inline Bytes kernel;
  static inline Boot boot;
  static inline std::array<uint32_t, 4> words{};
  static inline std::array<uint32_t, 4> at_entry{};
  static inline uint32_t sp_at_entry = 0;
  static inline std::string console_at_entry;
  // Offset 0 is kLoad, so an address A is found at index A - kLoad.
  static inline Bytes ram_at_entry;  // [kLoad, stack_top + probability array)
  static inline std::optional<uint32_t> changed_at_entry;  // outside what the loader may write
  static inline std::string kernel_console;
  static inline bench::RunResult kernel_run{};

  // The order matters: boot, copy registers, console and RAM at the hand-off, then let the kernel
  // run. Running it first would mix its own output and register use into what is checked as the
  // loader's work.
  static void SetUpTestSuite() {
    kernel = bench::read_file(SAMPLE_KERNEL_BIN);
    built = std::make_unique<Built>(build_kernel(kernel));
    const LoaderImage& im = built->image;
    // Addresses from the loader's own memory and a word of all ones serve as boot words; the
    // kernel later prints them back.
    words = {kLink, im.sym("stack_top"), kLoad, 0xFFFFFFFF};
    boot = boot_run::boot(im, {.words = words, .ram_fill = kFill});
    // A failed boot leaves the entry fields empty. SetUp then fails every test of the group with
    // the stop reason before its body can index into them.
    if (!boot.handed_off) return;
    for (unsigned i = 0; i < 4; i++) at_entry[i] = boot.board->gpr(4 + i);
    sp_at_entry = boot.board->gpr(29);
    console_at_entry = boot.console();
    const uint32_t stack_top = im.sym("stack_top");
    // The read runs past stack_top to the end of the probability array for lc 1, lp 2: 4 * (1846 +
    // (768 << 3)) = 31960 bytes.
    ram_at_entry = boot.board->read(kLoad, stack_top + probability_bytes(1, 2) - kLoad);
    changed_at_entry = first_change(*boot.board, im, kFill,
                                    {{kLoad, kLoad + uint32_t(kernel.size())},
                                     {kLink, stack_top},
                                     {stack_top, stack_top + probability_bytes(1, 2)}});
    kernel_run = boot.board->run(2'000'000'000ull);
    // The console accumulates over both runs, so cutting off what stood there at the hand-off
    // leaves the kernel's own text.
    kernel_console = boot.console().substr(console_at_entry.size());
  }
  static void TearDownTestSuite() {
    // The fixture's statics would otherwise keep the board and the build alive until the process
    // ends.
    boot = {};
    built.reset();
  }
  void SetUp() override { ASSERT_TRUE(boot.handed_off) << bench::to_string(boot.result.reason) << " " << boot.result.error; }
  const LoaderImage& im() const { return built->image; }
};

TEST_F(SampleKernel, TranscriptUpToTheHandOff) {
  EXPECT_EQ(console_at_entry, wire(kGoodBoot));
}

TEST_F(SampleKernel, KernelPrintsItsBootWordsAndChecksum) {
  char line[128];
  // The finished line is 77 characters with its CR LF, well within the buffer. The sum is computed
  // here from the file, so a match also shows that the running kernel saw the same bytes.
  std::snprintf(line, sizeof line, "Sample kernel: a0=%08x a1=%08x a2=%08x a3=%08x sum=%08x\r\n", words[0], words[1],
                words[2], words[3], sample_sum(kernel));
  EXPECT_EQ(kernel_console, line);
  EXPECT_EQ(kernel_run.reason, StopReason::Halt);
  // The halt has to come from inside the kernel's image, not from the loader.
  EXPECT_GE(kernel_run.pc, kLoad);
  EXPECT_LT(kernel_run.pc, kLoad + kernel.size());
}

TEST_F(SampleKernel, KernelInPlaceAndEntryRegisters) {
  const Bytes got(ram_at_entry.begin(), ram_at_entry.begin() + kernel.size());
  EXPECT_TRUE(got == kernel);
  EXPECT_EQ(at_entry, words);
  // The stack pointer is 16 bytes under the top, the room the o32 calling convention sets aside
  // for the four argument registers.
  EXPECT_EQ(sp_at_entry, im().sym("stack_top") - 16);
}

TEST_F(SampleKernel, CacheLinesOverTheWholeKernel) { expect::cache_walk(*boot.board, uint32_t(kernel.size())); }

TEST_F(SampleKernel, NothingElseWrittenBeforeTheHandOff) {
  const uint32_t end = kLoad + uint32_t(kernel.size());
  // The loader's image is first placed at kLoad and the kernel is decoded over it. With a smaller
  // kernel, the byte after it would hold leftover image instead of the fill.
  ASSERT_GT(kernel.size(), im().raw.size());
  EXPECT_EQ(ram_at_entry.at(end - kLoad), kFill);  // the byte after the kernel
  // The message dereferences the optional, which is fine because gtest evaluates the streamed part
  // only when the expectation fails.
  EXPECT_FALSE(changed_at_entry) << "changed at " << hex(*changed_at_entry);
  // The relocated image is the image.
  const Bytes copy(ram_at_entry.begin() + (kLink - kLoad), ram_at_entry.begin() + (kLink - kLoad) + im().raw.size());
  EXPECT_TRUE(copy == im().raw);
}

// ---------------------------------------------------------------------------
// A small kernel: boot words and stack pointer at the entry.

class SmallKernel : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Built> built;
  static inline Bytes kernel;
  // One build serves the suite; the boots are left to the test, since each row needs its own boot
  // words.
  static void SetUpTestSuite() {
    kernel = test_data::kernel_like(3000);
    built = std::make_unique<Built>(build_kernel(kernel));
  }
  static void TearDownTestSuite() { built.reset(); }
  const LoaderImage& im() const { return built->image; }
};

TEST_F(SmallKernel, BootWordsReachTheKernelBitForBit) {
  const uint32_t stack_top = im().sym("stack_top"), bss = im().sym("bss_start");
  // All zeros and all ones show up lost or altered bits, and the mixed patterns show up swapped
  // words or bytes. Several rows hold addresses the loader itself uses, and 0xA0060000 is the
  // uncached alias of 0x80060000; they must pass through as plain values.
  const std::vector<std::array<uint32_t, 4>> table = {
      {0, 0, 0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {kLink, stack_top, kLoad, bss},
      {kLoad, stack_top - 16, kLink + 0x10, im().sym("kernel_boot_main")},
      {0x80000000, 0x00000001, 0xA0060000, 0x7FFFFFFF},
      {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F, 0xF0F0F0F0},
  };
  for (const auto& w : table) {
    Boot b = boot_run::boot(im(), {.words = w});
    ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
    std::array<uint32_t, 4> got{};
    // Registers 4 to 7 are a0 to a3; register 29 below is sp.
    for (unsigned i = 0; i < 4; i++) got[i] = b.board->gpr(4 + i);
    EXPECT_EQ(got, w) << hex(w[0]) << " " << hex(w[1]) << " " << hex(w[2]) << " " << hex(w[3]);
    EXPECT_EQ(b.board->gpr(29), stack_top - 16);
    EXPECT_EQ(b.result.pc, kLoad);
    EXPECT_EQ(b.console(), wire(kGoodBoot));
    expect_kernel(*b.board, kernel);
  }
}

// ---------------------------------------------------------------------------
// Cache lines for kernels of several sizes, and memory left alone.

TEST(CacheWalk, LinesFromTheLoadAddressToTheKernelsLastByte) {
  // The sizes sit on and around multiples of 32. With 32-byte lines, 32 bytes from kLoad take one
  // line and 33 take two, while 100000 bytes fill exactly 3125.
  for (uint32_t size : {1u, 31u, 32u, 33u, 64u, 65u, 100000u}) {
    SCOPED_TRACE("kernel of " + std::to_string(size) + " bytes");
    const Bytes kernel = test_data::kernel_like(size, size);
    Built bi = build_kernel(kernel);
    Boot b = boot_run::boot(bi.image);
    ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
    EXPECT_EQ(b.console(), wire(kGoodBoot));
    expect_kernel(*b.board, kernel);
    expect::cache_walk(*b.board, size);
  }
}

TEST(Sentinel, OnlyKernelLoaderStackAndModelChange) {
  // Kernels larger than the image, so the byte after the kernel still holds the fill.
  for (uint32_t size : {65536u, 65536u + 13u, 40001u}) {
    SCOPED_TRACE("kernel of " + std::to_string(size) + " bytes");
    const Bytes kernel = test_data::kernel_like(size, size);
    Built bi = build_kernel(kernel);
    const LoaderImage& im = bi.image;
    ASSERT_GT(size, im.raw.size());
    // A stray write of a byte equal to the fill cannot be seen, so a second pattern is tried: a
    // stored 0x5A that hides in the first round stands out against 0xFF.
    for (uint8_t fill : {kFill, uint8_t(0xFF)}) {
      Boot b = boot_run::boot(im, {.ram_fill = fill});
      ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
      expect_kernel(*b.board, kernel);
      // The ranges below exclude their end address, so this byte is already outside the kernel's
      // range.
      EXPECT_EQ(b.board->read(kLoad + size, 1)[0], fill);
      const uint32_t stack_top = im.sym("stack_top");
      const auto changed = first_change(*b.board, im, fill,
                                        {{kLoad, kLoad + size}, {kLink, stack_top}, {stack_top, stack_top + probability_bytes(1, 2)}});
      EXPECT_FALSE(changed) << "changed at " << hex(*changed);
    }
  }
}

// ---------------------------------------------------------------------------
// The properties byte.

struct PropsCase {
  // The byte is (pb * 5 + lp) * 9 + lc. For 93 that is (2 * 5 + 0) * 9 + 3, giving lc 3, lp 0, pb
  // 2. The table includes the carries from 8 to 9 and from 44 to 45, and the largest valid byte,
  // 224.
  unsigned byte, lc, lp, pb;
};

TEST(Properties, SplitIntoLcLpPbAndUsedForTheDecode) {
  const std::vector<PropsCase> table = {
      {0, 0, 0, 0}, {8, 8, 0, 0}, {9, 0, 1, 0}, {44, 8, 4, 0},
      {45, 0, 0, 1}, {93, 3, 0, 2}, {109, 1, 2, 2}, {224, 8, 4, 4},
  };
  const Bytes kernel = test_data::kernel_like(5000, 3);
  for (const auto& c : table) {
    SCOPED_TRACE("properties " + std::to_string(c.byte));
    Bytes stream = lzma_host::encode(kernel, {.lc = int(c.lc), .lp = int(c.lp), .pb = int(c.pb)});
    // Confirms that the encoder wrote the intended byte; otherwise the row would exercise another
    // split.
    ASSERT_EQ(stream[0], c.byte);
    Built bi = build_stream(stream);
    const LoaderImage& im = bi.image;
    Boot b = boot_run::boot(im, {.ram_fill = kFill});
    ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
    EXPECT_EQ(b.console(), wire(kGoodBoot));
    expect_kernel(*b.board, kernel);
    const uint32_t ds = im.sym("decoder_state"), stack_top = im.sym("stack_top");
    // The decoder state starts with four words: lc, lp, pb and the address of the model, which
    // begins at the stack top.
    EXPECT_EQ(b.board->read32(ds + 0), c.lc);
    EXPECT_EQ(b.board->read32(ds + 4), c.lp);
    EXPECT_EQ(b.board->read32(ds + 8), c.pb);
    EXPECT_EQ(b.board->read32(ds + 12), stack_top);
    // The model spans exactly 4 * (1846 + (768 << (lc + lp))) bytes from the stack top.
    const uint32_t model_end = stack_top + probability_bytes(c.lc, c.lp);
    // The last word of the model must have been written, and the check below allows nothing past
    // it, so the two pin down the end. For byte 224 the size is 4 * (1846 + (768 << 12)) =
    // 12590296 bytes.
    EXPECT_NE(b.board->read32(model_end - 4), 0x5A5A5A5Au);
    const auto changed = first_change(*b.board, im, kFill,
                                      {{kLoad, kLoad + uint32_t(kernel.size())}, {kLink, model_end}});
    EXPECT_FALSE(changed) << "changed at " << hex(*changed);
  }
}

TEST(Properties, ByteOf225OrMoreHaltsBeforeAnyDecode) {
  const Bytes kernel = test_data::kernel_like(40000, 5);
  for (unsigned byte : {225u, 226u, 255u}) {
    SCOPED_TRACE("properties " + std::to_string(byte));
    Bytes stream = lzma_host::encode(kernel);
    // The rest of the stream stays valid, so the halt can be put down to this byte alone. 225 is
    // the first value past (4 * 5 + 4) * 9 + 8 = 224.
    stream[0] = uint8_t(byte);
    Built bi = build_stream(stream);
    const LoaderImage& im = bi.image;
    Boot b = boot_run::boot(im, {.ram_fill = kFill});
    expect::halt(b, im, kBadProps);
    // Only start-up's copy, the BSS and the stack; no model, no kernel byte.
    const auto changed = first_change(*b.board, im, kFill, {{kLink, im.sym("stack_top")}});
    EXPECT_FALSE(changed) << "changed at " << hex(*changed);
  }
}

// ---------------------------------------------------------------------------
// The other header fields.

TEST(HeaderFields, DictionaryAndHighSizeWordChangeNothing) {
  const Bytes kernel = test_data::kernel_like(4000, 11);
  struct Case {
    uint32_t dict, high;
  };
  const std::vector<Case> table = {
      {0, 0}, {1, 0}, {0xFFFFFFFF, 0}, {1u << 23, 1}, {1u << 23, 0x80000000}, {0, 0xFFFFFFFF},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("dict " + hex(c.dict) + " high " + hex(c.high));
    Bytes stream = lzma_host::encode(kernel);
    lzma_host::set_dict(stream, c.dict);
    // The true length stays in the low word. With high 1 the field reads 0x100000FA0, and the
    // loader is still expected to record 0xFA0, which is 4000.
    lzma_host::set_size(stream, uint64_t(c.high) << 32 | kernel.size());
    Built bi = build_stream(stream);
    Boot b = boot_run::boot(bi.image);
    ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
    EXPECT_EQ(b.console(), wire(kGoodBoot));
    expect_kernel(*b.board, kernel);
    EXPECT_EQ(b.board->read32(bi.image.sym("kernel_size")), kernel.size());
    expect::cache_walk(*b.board, uint32_t(kernel.size()));
  }
}

// ---------------------------------------------------------------------------
// The kernel size guard.

TEST(SizeGuard, ZeroOrBeyondTheLinkAddressIsADataError) {
  const Bytes kernel = test_data::kernel_like(40000, 13);
  // The low word decides: 0x100000000 counts as zero and 0x1FFFFFFFF as 0xFFFFFFFF. 0x80000000
  // would look negative, and so small, to a signed comparison.
  for (uint64_t size : std::vector<uint64_t>{0, uint64_t(kLimit) + 1, 0xFFFFFFFF, 0x1FFFFFFFF, 0x100000000, 0x80000000}) {
    SCOPED_TRACE("stated size " + std::to_string(size));
    Bytes stream = lzma_host::encode(kernel);
    lzma_host::set_size(stream, size);
    Built bi = build_stream(stream);
    const LoaderImage& im = bi.image;
    Boot b = boot_run::boot(im, {.ram_fill = kFill});
    expect::halt(b, im, kDataError);
    // The model may have been set up; the kernel region is untouched.
    const uint32_t stack_top = im.sym("stack_top");
    // The range at kLoad is left out on purpose: the stream holds 40000 real bytes, so a guard
    // acting after the first output byte would show here.
    const auto changed = first_change(*b.board, im, kFill, {{kLink, stack_top + probability_bytes(1, 2)}});
    EXPECT_FALSE(changed) << "changed at " << hex(*changed);
  }
}

// The largest size the guard lets through: a kernel reaching up to the link
// address. Zeros with marked ends compress to a few KiB and decode quickly;
// booted on a board without observations, for speed.
TEST(SizeGuard, LargestKernelBoots) {
  Bytes kernel(kLimit, 0);
  // The first 64 bytes become 0x40 to 0x7F and the last 64 become 0x80 to 0xBF, so a kernel cut
  // short or shifted cannot pass as a run of zeros.
  for (uint32_t i = 0; i < 64; i++) {
    kernel[i] = uint8_t(0x40 + i);
    kernel[kLimit - 64 + i] = uint8_t(0x80 + i);
  }
  Bytes stream = lzma_host::encode(kernel, {.dict = 1u << 24, .level = 5});
  Built bi = build_stream(stream);
  const LoaderImage& im = bi.image;
  bench::Board board;
  // The fill covers the whole RAM and must come before the image is placed, or it would wipe the
  // image out.
  board.fill(kRamBase, board.ram_bytes(), kFill);
  board.place_image(im.raw, {1, 2, 3, 4});
  // The run itself begins at kLoad, so the first arrival there is the monitor's entry and the
  // second is the hand-off.
  board.add_stop(kLoad, 2);
  const auto r = board.run();
  ASSERT_EQ(r.reason, StopReason::Address) << bench::to_string(r.reason) << " " << r.error;
  EXPECT_EQ(r.pc, kLoad);
  EXPECT_EQ(board.console(), wire(kGoodBoot));
  EXPECT_EQ(board.read32(im.sym("kernel_size")), kLimit);
  expect_kernel(board, kernel);
  // These are the boot words 1, 2, 3, 4 given to place_image.
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(board.gpr(4 + i), i + 1);
  const uint32_t stack_top = im.sym("stack_top");
  EXPECT_EQ(board.gpr(29), stack_top - 16);
  const auto changed = first_change(board, im, kFill,
                                    {{kLoad, kLoad + kLimit}, {kLink, stack_top}, {stack_top, stack_top + probability_bytes(1, 2)}});
  EXPECT_FALSE(changed) << "changed at " << hex(*changed);
}

// ---------------------------------------------------------------------------
// How control reaches the main flow and the kernel: plain jumps through a
// register, no return address written.

TEST(HandOff, PlainJumpsThroughARegisterWriteNoReturnAddress) {
  const Bytes kernel = test_data::kernel_like(3000, 21);
  Built bi = build_kernel(kernel);
  const LoaderImage& im = bi.image;
  // Start-up is the part of the image ahead of kernel_boot_main. It runs from the load address, so
  // its end is main's offset from kLink applied to kLoad.
  const uint32_t main = im.sym("kernel_boot_main"), startup_end = kLoad + (main - kLink);
  // The watches are set before the run starts so that the monitor's own entry is recorded too.
  Boot b = boot_run::boot(im, {.before_entry = [&](bench::Board& board) {
                                 board.watch_arrivals(kLoad);
                                 board.watch_arrivals(main);
                               }});
  ASSERT_TRUE(b.handed_off) << bench::to_string(b.result.reason) << " " << b.result.error;
  expect_kernel(*b.board, kernel);

  std::vector<bench::Arrival> at_main, at_kernel;
  // Just two addresses are watched, so an arrival that is not at main is one at kLoad. Both lists
  // keep the order of events.
  for (const auto& a : b.board->arrivals()) (a.to == main ? at_main : at_kernel).push_back(a);
  // The monitor's entry, then the hand-off from the main flow's code.
  ASSERT_EQ(at_kernel.size(), 2u);
  EXPECT_EQ(at_kernel[0].via, bench::Arrival::Via::RunStart);
  // Start-up's jump into the copy, made where start-up runs.
  ASSERT_EQ(at_main.size(), 1u);
  const bench::Arrival& into_main = at_main[0];
  EXPECT_GE(into_main.pc, kLoad);
  EXPECT_LT(into_main.pc, startup_end) << hex(into_main.pc);

  for (const bench::Arrival* a : std::initializer_list<const bench::Arrival*>{&at_kernel[1], &into_main}) {
    SCOPED_TRACE("to " + hex(a->to) + " from " + hex(a->pc));
    EXPECT_EQ(a->via, bench::Arrival::Via::Transfer);
    EXPECT_EQ(a->control.kind, bench::mips::Transfer::JumpRegister) << hex(a->word);
    // Register 0 is hard-wired to zero, so a link register of 0 means no return address is kept.
    EXPECT_EQ(a->control.link, 0u) << "the jump writes a return address: " << hex(a->word);
    EXPECT_EQ(a->gpr_after[a->control.reg], a->to);
    EXPECT_EQ(a->gpr_after[31], a->gpr_before[31]) << "ra changed on the way";
    // A linking jump would leave pc + 8, the address after the delay slot, in ra. The comparison
    // above alone would miss this if ra already held that value.
    EXPECT_NE(a->gpr_after[31], a->pc + 8);
  }
  const bench::Arrival& handoff = at_kernel[1];
  // The hand-off must come from the copy at the link address, because by then the kernel has been
  // decoded over the image at kLoad.
  EXPECT_GE(handoff.pc, main);
  EXPECT_LT(handoff.pc, im.sym("code_end")) << hex(handoff.pc);
  EXPECT_FALSE(handoff.control.hazard_barrier) << "an ordinary jump, not a hazard-clearing one";
}

}  // namespace
