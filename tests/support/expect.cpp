#include "support/expect.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace expect {

namespace {
constexpr uint32_t kLine = 32;
constexpr unsigned kHitWritebackInvD = 0x15, kHitInvalidateI = 0x10;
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
  const auto again = b.board->run(100'000);
  EXPECT_EQ(again.reason, bench::StopReason::Halt);
  EXPECT_EQ(again.pc, b.result.pc);
  EXPECT_EQ(b.console(), boot_run::wire(transcript));
}

}  // namespace expect
