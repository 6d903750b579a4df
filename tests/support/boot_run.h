// Booting a built image on the bench the way the boot monitor does, with the
// observations most boot tests want: cache operations over the loader's code,
// a stop at the hand-off (the PC back at the load address) or at a halt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/board.h"
#include "support/image_builder.h"

namespace boot_run {

// The outputs of one image build, read back.
struct LoaderImage {
  std::string dir;
  std::vector<uint8_t> raw;  // loader.bin
  bench::Elf linked;         // loader.linked.elf: link-time symbols
  uint32_t sym(const std::string& name) const { return linked.sym(name); }
  uint32_t code_size() const { return sym("code_end") - bench::kLinkAddress; }
  static LoaderImage load(const std::string& dir);
};

// An image build and its outputs read back.
struct Built {
  image_builder::BuildResult build;  // keeps the build's folder
  LoaderImage image;
};

// Runs mkimage with `options` and reads back what it made; throws
// std::runtime_error with mkimage's stderr if it fails.
Built build_and_load(const image_builder::ImageOptions& options);

struct BootOptions {
  std::array<uint32_t, 4> words{0x00000001, 0x81F00000, 0x00000000, 0x04000000};
  uint32_t at = bench::kLoadAddress;    // where the monitor places and enters the image
  int ram_fill = -1;                    // fill all RAM with this byte before placing (-1: zero)
  bool stop_at_main = false;            // stop at kernel_boot_main's entry instead
  uint64_t budget = 4'000'000'000ull;
  // Check every load and store against loader_guard's regions; a stray one ends
  // the run with StopReason::Guard.
  bool guard = true;
  // Called with the image placed and a0..a3 and PC set, just before the run
  // (set CP0 with write_cp0, add stops or observers, write RAM).
  std::function<void(bench::Board&)> before_entry;
};

struct Boot {
  std::unique_ptr<bench::Board> board;
  bench::RunResult result;
  bool handed_off = false;  // stopped with the PC back at the load address
  std::string console() const { return board->console(); }
};

// The regions the loader may touch, from the linked image's symbols, its
// payload header and where the monitor entered it (`at`):
//   start-up (until kernel_boot_main): stores to the copy [link, bss_start) and
//     the BSS; loads from the image where it was entered, whole lines of it
//     [at, at + bss_start - link), and from the bytes of the copy it has
//     already stored (entered at the link address, the two are one);
//   main flow: stores to the BSS, the stack, the probability array of the
//     header's lc/lp (none for a refused properties byte), the kernel region
//     [load, load + kernel_size) (none for a size the guard refuses) and the
//     UART's transmit register; loads from code, read-only data and payload
//     [link, payload_end), BSS, stack and probability array, the kernel region
//     and the UART's line status register.
std::vector<bench::GuardPhase> loader_guard(const LoaderImage& image, uint32_t at = bench::kLoadAddress);

// Places and enters the image; runs until the hand-off, a halt, the budget or
// a fault (or kernel_boot_main's entry with stop_at_main).
Boot boot(const LoaderImage& image, const BootOptions& options = {});

// "\n" -> "\n\r", as the console sends every line feed.
std::string wire(const std::string& text);

}  // namespace boot_run
