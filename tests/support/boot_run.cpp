#include "support/boot_run.h"

namespace boot_run {

LoaderImage LoaderImage::load(const std::string& dir) {
  LoaderImage image;
  image.dir = dir;
  image.raw = bench::read_file(dir + "/loader.bin");
  image.linked = bench::read_elf(dir + "/loader.linked.elf");
  return image;
}

Boot boot(const LoaderImage& image, const BootOptions& options) {
  Boot b;
  b.board = std::make_unique<bench::Board>();
  bench::Board& board = *b.board;
  if (options.ram_fill >= 0)
    board.fill(0x80000000, board.ram_bytes(), static_cast<uint8_t>(options.ram_fill));
  board.place_image(image.raw, options.words, options.at);
  if (options.before_entry) options.before_entry(board);

  // The loader's code where start-up first runs and where it runs after the copy.
  const uint32_t code = image.code_size();
  board.record_cache_ops(options.at, options.at + code);
  if (options.at != bench::kLinkAddress)
    board.record_cache_ops(bench::kLinkAddress, bench::kLinkAddress + code);

  if (options.stop_at_main) {
    board.add_stop(image.sym("kernel_boot_main"));
  } else {
    // The load address is hit once by start-up itself when entered there.
    board.add_stop(bench::kLoadAddress, options.at == bench::kLoadAddress ? 2 : 1);
  }
  b.result = board.run(options.budget);
  b.handed_off = !options.stop_at_main && b.result.reason == bench::StopReason::Address &&
                 b.result.pc == bench::kLoadAddress;
  return b;
}

std::string wire(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\r';
  }
  return out;
}

}  // namespace boot_run
