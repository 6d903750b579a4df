/*
 * Builds a boot image, runs its loader on an emulated board and hands back the board with the
 * run's result. Build output goes to a directory, from which the flat binary and the linked ELF
 * are read back; the binary is what gets placed in memory, while symbols supply the addresses for
 * guards and stops. A boot prepares memory first, then sets guards, recording and stops, and only
 * then runs.
 */
#include "support/boot_run.h"

#include <span>
#include <stdexcept>

#include "image/lzma_header.h"
#include "support/test_data.h"

namespace boot_run {

LoaderImage LoaderImage::load(const std::string& dir) {
  LoaderImage image;
  image.dir = dir;
  image.raw = bench::read_file(dir + "/loader.bin");
  image.linked = bench::read_elf(dir + "/loader.linked.elf");
  return image;
}

Built build_and_load(const image_builder::ImageOptions& options) {
  Built b{image_builder::build_image(options), {}};
  // Checked before loading, so a failed build reports the tool's own error text and no output file
  // is read.
  if (b.build.status != 0) throw std::runtime_error("mkimage failed: " + b.build.err);
  b.image = LoaderImage::load(b.build.dir);
  return b;
}

// Returns two phases: start-up, then the main flow tied to kernel_boot_main. In each, the first
// region list covers writes and the second reads, which is why the UART transmit register is in
// one and the status register in the other.
std::vector<bench::GuardPhase> loader_guard(const LoaderImage& image, uint32_t at) {
  const uint32_t link = bench::kLinkAddress;
  const uint32_t payload_start = image.sym("payload_start"), payload_end = image.sym("payload_end");
  const uint32_t bss_start = image.sym("bss_start"), bss_end = image.sym("bss_end");
  const uint32_t stack_top = image.sym("stack_top");
  const bench::GuardRegion bss{bss_start, bss_end, "bss"};

  // The header as the loader reads it, from payload_start (the tools never
  // make a stream shorter than its header).
  const size_t h = payload_start - link;
  const auto header =
      h <= image.raw.size() ? lzma_header::read(std::span(image.raw).subspan(h)) : std::nullopt;
  if (!header) throw std::runtime_error(image.dir + ": the payload is shorter than its header");
  const uint32_t size = header->size_low();
  // With invalid properties this stays at stack_top, leaving the probabilities region empty.
  uint32_t probs_end = stack_top;
  if (header->properties_valid())
    probs_end = stack_top + test_data::probability_bytes(header->lc(), header->lp());
  // The unsigned subtraction makes one test reject both ends: size 0 wraps to 0xFFFFFFFF and
  // fails, while 1 up to kMaxKernelSize passes. A rejected size gives an empty kernel region.
  const uint32_t kernel_end = size - 1 < test_data::kMaxKernelSize ? bench::kLoadAddress + size : bench::kLoadAddress;

  // The copy reads whole lines: up to 31 bytes past the image's end.
  const uint32_t span = bss_start - link;
  bench::GuardPhase startup{"start-up",
                            std::nullopt,
                            {{link, bss_start, "copy"}, bss},
                            std::vector<bench::GuardRegion>{{at, at + span, "image as placed"},
                                                            {link, bss_start, "copy as written", true}}};
  bench::GuardPhase main_flow{"main flow",
                              image.sym("kernel_boot_main"),
                              {bss,
                               {bss_end, stack_top, "stack"},
                               {stack_top, probs_end, "probabilities"},
                               {bench::kLoadAddress, kernel_end, "kernel"},
                               {bench::kUartBase + bench::kUartThr, bench::kUartBase + bench::kUartThr + 4, "uart thr"}},
                              std::vector<bench::GuardRegion>{
                                  {link, payload_end, "image"},
                                  {bss_start, probs_end, "bss, stack, probabilities"},
                                  {bench::kLoadAddress, kernel_end, "kernel"},
                                  {bench::kUartBase + bench::kUartLsr, bench::kUartBase + bench::kUartLsr + 4, "uart lsr"}}};
  return {startup, main_flow};
}

Boot boot(const LoaderImage& image, const BootOptions& options) {
  Boot b;
  b.board = std::make_unique<bench::Board>();
  bench::Board& board = *b.board;
  if (options.ram_fill >= 0)
    board.fill(0x80000000, board.ram_bytes(), static_cast<uint8_t>(options.ram_fill));
  // Must follow the fill, which covers all RAM and would overwrite an image placed there. The
  // before_entry hook comes later still, so it sees the placed image and can change it.
  board.place_image(image.raw, options.words, options.at);
  if (options.guard) board.guard(loader_guard(image, options.at));
  if (options.before_entry) options.before_entry(board);

  // The loader's code where start-up first runs and where it runs after the copy.
  const uint32_t code = image.code_size();
  board.record_cache_ops(options.at, options.at + code);
  // Skipped when the image starts at its link address, since both ranges would be the same.
  if (options.at != bench::kLinkAddress)
    board.record_cache_ops(bench::kLinkAddress, bench::kLinkAddress + code);

  if (options.stop_at_main) {
    board.add_stop(image.sym("kernel_boot_main"));
  } else {
    // The load address is hit once by start-up itself when entered there.
    board.add_stop(bench::kLoadAddress, options.at == bench::kLoadAddress ? 2 : 1);
  }
  b.result = board.run(options.budget);
  // Stays false when the run was asked to stop at main, or ended for another reason such as a
  // spent budget.
  b.handed_off = !options.stop_at_main && b.result.reason == bench::StopReason::Address &&
                 b.result.pc == bench::kLoadAddress;
  return b;
}

std::string wire(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // The carriage return follows the newline: "a\nb" becomes "a\n\rb".
    if (c == '\n') out += '\r';
  }
  return out;
}

}  // namespace boot_run
