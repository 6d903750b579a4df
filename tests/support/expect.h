// Checks and printing the boot tests share: where the cache walk went, how a
// halt looks, which RAM changed, words in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/board.h"
#include "support/boot_run.h"

namespace expect {

// "0x%08x".
std::string hex(uint32_t v);

// (op, line address) of the cache operations made by code at or above the
// link address: the main flow's, not start-up's pass from where it was placed.
std::vector<std::pair<unsigned, uint32_t>> main_flow_cache_ops(const bench::Board& b);

// The main flow's walk after a good decode: every line from the load address to
// the kernel's last byte, each Hit_Writeback_Inv_D then Hit_Invalidate_I, in
// order; no start-up operation after the main flow's first; no sync in the main flow.
void cache_walk(const bench::Board& b, uint32_t kernel_size);

// A halt of the loader: its own loop, in its code, after `transcript` (as the
// loader prints it, before the wire); no cache operation by the main flow (a
// halt comes before any walk); nothing more comes on a second run.
void halt(boot_run::Boot& b, const boot_run::LoaderImage& im, const std::string& transcript);

// A span [begin, end) of addresses.
struct Range {
  uint32_t begin, end;
};

// The first RAM address outside `allowed` that no longer holds what it held
// when the monitor jumped: `fill`, with `image` at the load address.
std::optional<uint32_t> first_change(bench::Board& board, const boot_run::LoaderImage& image, uint8_t fill,
                                     std::vector<Range> allowed);

}  // namespace expect
