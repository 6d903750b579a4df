// Prints the engine's speed on long guest loops and on whole boots of the images
// given as arguments: bare, and with the bench's per-block hook (instruction
// count, halt detection, budget) plus narrow hooks.
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/board.h"
#include "bench/mips.h"

namespace {

// t0 = N; loop: body of `pad` addiu; addiu t0,-1; bnez t0, loop; nop; then b .
std::vector<uint32_t> loop_program(uint32_t iterations, unsigned pad) {
  using namespace bench::mips;
  std::vector<uint32_t> w{lui(kT0, iterations >> 16), ori(kT0, kT0, iterations & 0xFFFF)};
  for (unsigned i = 0; i < pad; ++i) w.push_back(addiu(kT1, kT1, 1));
  w.push_back(addiu(kT0, kT0, uint32_t(-1)));
  w.push_back(itype(kBne, kT0, kZero, uint32_t(-int32_t(pad) - 2)));  // bnez t0, loop
  w.push_back(kNop);
  w.push_back(kBranchSelf);
  w.push_back(kNop);
  return w;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& w) {
  std::vector<uint8_t> b;
  for (uint32_t x : w)
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(x >> s));
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void measure(unsigned pad, uint32_t iterations) {
  auto prog = bytes_of(loop_program(iterations, pad));
  double instructions = double(iterations) * (pad + 3);

  // Bare engine: no hooks, the run ends at the halt address given as `until`.
  uc_engine* uc;
  uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc);
  std::vector<uint8_t> ram(1 << 20);
  uc_mem_map_ptr(uc, 0, ram.size(), UC_PROT_ALL, ram.data());
  std::copy(prog.begin(), prog.end(), ram.begin() + 0x60000);
  auto t = std::chrono::steady_clock::now();
  uc_emu_start(uc, bench::kLoadAddress, bench::kLoadAddress + 4 * (pad + 5), 0, 0);
  double bare = seconds_since(t);
  uc_close(uc);

  bench::Board board(16u << 20);
  board.place_image(prog, {0, 0, 0, 0});
  t = std::chrono::steady_clock::now();
  bench::RunResult r = board.run();
  double hooked = seconds_since(t);

  // Same with a stop, an on_exec and a recorded range away from the loop.
  bench::Board narrow(16u << 20);
  narrow.place_image(prog, {0, 0, 0, 0});
  narrow.add_stop(0x80100000);
  narrow.on_exec(0x80100010, [](bench::Board&) {});
  narrow.record_cache_ops(0x80100100, 0x80100200);
  t = std::chrono::steady_clock::now();
  narrow.run();
  double with_narrow = seconds_since(t);

  std::printf("block of %2u instructions: bare %6.0f M/s, bench %6.0f M/s (%.2fx), with narrow hooks %6.0f M/s  [%s after %llu]\n",
              pad + 3, instructions / bare / 1e6, instructions / hooked / 1e6, hooked / bare,
              instructions / with_narrow / 1e6, bench::to_string(r.reason),
              static_cast<unsigned long long>(r.instructions));
}

}  // namespace

// A whole boot of IMAGE: the bench's run against the bare engine (UART only),
// which ends at the console's last byte, a few instructions before the halt.
void measure_boot(const char* path) {
  auto image = bench::read_file(path);
  bench::Board board;
  board.place_image(image, {0, 0, 0, 0});
  auto t = std::chrono::steady_clock::now();
  bench::RunResult r = board.run();
  double hooked = seconds_since(t);

  uc_engine* uc;
  uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc);
  std::vector<uint8_t> ram(board.ram_bytes());
  uc_mem_map_ptr(uc, 0, ram.size(), UC_PROT_ALL, ram.data());
  struct Count {
    size_t stores, last;
  } count{0, board.console().size()};
  uc_mmio_map(
      uc, bench::kUartPhys, 0x1000, [](uc_engine*, uint64_t, unsigned, void*) -> uint64_t { return 0x60; }, nullptr,
      [](uc_engine* e, uint64_t off, unsigned, uint64_t, void* c) {
        auto* n = static_cast<Count*>(c);
        if (off == 0 && ++n->stores == n->last) uc_emu_stop(e);
      },
      &count);
  std::copy(image.begin(), image.end(), ram.begin() + (bench::kLoadAddress & 0x1FFFFFFF));
  t = std::chrono::steady_clock::now();
  uc_emu_start(uc, bench::kLoadAddress, 0xFFFFFFFF, 60'000'000, 0);
  double bare = seconds_since(t);
  uc_close(uc);
  std::printf("boot of %s: %s after %llu instructions; bench %.2f s (%.0f M/s), bare engine %.2f s (%.0f M/s)%s\n",
              path, bench::to_string(r.reason), static_cast<unsigned long long>(r.instructions), hooked,
              double(r.instructions) / hooked / 1e6, bare, double(r.instructions) / bare / 1e6,
              count.stores == count.last ? "" : " [bare run did not finish: not comparable]");
}

int main(int argc, char** argv) {
  for (unsigned pad : {0u, 5u, 13u, 61u}) measure(pad, 20'000'000u / (pad + 3) * 10);
  for (int i = 1; i < argc; ++i) measure_boot(argv[i]);
}
