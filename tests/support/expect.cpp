/*
 * Checks what a run left on the bench: recorded cache operations and syncs, stop reason, console
 * and RAM. The pc of an operation tells its origin: below the link address it is start-up's, at or
 * above it the main flow's. cache_walk and halt report through gtest's EXPECT macros, so one
 * mismatch does not stop the remaining checks, while first_change hands its finding back to the
 * caller.
 */
#include "support/expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace expect {

namespace {
constexpr uint32_t kLine = 32;
constexpr unsigned kHitWritebackInvD = 0x15, kHitInvalidateI = 0x10;
constexpr uint32_t kRamBase = 0x80000000;
}  // namespace

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::vector<std::pair<unsigned, uint32_t>> main_flow_cache_ops(const bench::Board& b) {
  std::vector<std::pair<unsigned, uint32_t>> ops;
  for (const auto& op : b.cache_ops())
    if (op.pc >= bench::kLinkAddress) ops.push_back({op.op, op.addr});
  return ops;
}

void cache_walk(const bench::Board& b, uint32_t kernel_size) {
  bool main_seen = false;
  for (const auto& op : b.cache_ops()) {
    if (op.pc >= bench::kLinkAddress) {
      main_seen = true;
    } else {
      EXPECT_FALSE(main_seen) << "start-up cache op at " << hex(op.pc) << " after the main flow's";
    }
  }
  std::vector<std::pair<unsigned, uint32_t>> want;
  const uint32_t load = bench::kLoadAddress;
  // The bound is the line holding the last byte, not the one after it. With a line-aligned load
  // address, 33 bytes end at load + 32, so two lines and four operations are wanted.
  for (uint32_t line = load; line <= ((load + kernel_size - 1) & ~(kLine - 1)); line += kLine) {
    want.push_back({kHitWritebackInvD, line});
    want.push_back({kHitInvalidateI, line});
  }
  const auto got = main_flow_cache_ops(b);
  EXPECT_EQ(got.size(), want.size()) << "kernel of " << kernel_size << " bytes";
  EXPECT_TRUE(got == want) << "kernel of " << kernel_size << " bytes: lines differ";
  for (uint32_t pc : b.syncs()) EXPECT_LT(pc, bench::kLinkAddress) << "sync in the main flow at " << hex(pc);
}

void halt(boot_run::Boot& b, const boot_run::LoaderImage& im, const std::string& transcript) {
  EXPECT_EQ(b.result.reason, bench::StopReason::Halt) << bench::to_string(b.result.reason) << " " << b.result.error;
  EXPECT_GE(b.result.pc, bench::kLinkAddress);
  EXPECT_LT(b.result.pc, im.sym("code_end"));
  EXPECT_EQ(b.console(), boot_run::wire(transcript));
  // Running the stopped board again must end at the same pc with the console unchanged, which
  // tells a lasting halt from a pause in the output.
  const auto again = b.board->run(100'000);
  EXPECT_EQ(again.reason, bench::StopReason::Halt);
  EXPECT_EQ(again.pc, b.result.pc);
  EXPECT_EQ(b.console(), boot_run::wire(transcript));
  EXPECT_TRUE(main_flow_cache_ops(*b.board).empty()) << "cache walk after a halt";
}

std::optional<uint32_t> first_change(bench::Board& board, const boot_run::LoaderImage& image, uint8_t fill,
                                     std::vector<Range> allowed) {
  const uint8_t* ram = board.host(kRamBase);
  const uint32_t ram_end = kRamBase + board.ram_bytes();
  const uint32_t image_begin = bench::kLoadAddress, image_end = image_begin + uint32_t(image.raw.size());
  // The first changed byte of [lo, hi): the fill around the image, the image where it lies.
  auto in_gap = [&](uint32_t lo, uint32_t hi) -> std::optional<uint32_t> {
    // Clipping to RAM keeps an allowed range that lies outside it from leading to reads beyond the
    // host buffer; if nothing is left, the loop does not run.
    lo = std::max(lo, kRamBase);
    hi = std::min(hi, ram_end);
    for (uint32_t a = lo; a < hi;) {
      const uint8_t* p = ram + (a - kRamBase);
      if (a >= image_begin && a < image_end) {
        const uint32_t stop = std::min(hi, image_end);
        const auto d = std::mismatch(p, p + (stop - a), image.raw.begin() + (a - image_begin)).first;
        if (d != p + (stop - a)) return a + uint32_t(d - p);
        a = stop;
      } else {
        const uint32_t stop = a < image_begin ? std::min(hi, image_begin) : hi;
        const auto d = std::find_if(p, p + (stop - a), [fill](uint8_t x) { return x != fill; });
        if (d != p + (stop - a)) return a + uint32_t(d - p);
        a = stop;
      }
    }
    return std::nullopt;
  };
  std::erase_if(allowed, [](const Range& r) { return r.begin >= r.end; });
  std::sort(allowed.begin(), allowed.end(), [](const Range& x, const Range& y) { return x.begin < y.begin; });
  // Everything below a is already checked or allowed. Taking the larger end stops a nested range
  // from moving a back: [0, 100) followed by [10, 20), as offsets, leaves it at 100.
  uint32_t a = kRamBase;
  for (const Range& r : allowed) {
    if (r.begin > a)
      if (const auto c = in_gap(a, r.begin)) return c;
    a = std::max(a, r.end);
  }
  return in_gap(a, ram_end);
}

}  // namespace expect
