// boot: boots an image on the emulator bench and shows its serial console.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/board.h"

namespace {

// Turns the command line into register words, an instruction budget and a load address, puts the
// image on a Board and runs it in slices that share the one budget. Loading must finish before the
// stop is set, because the stop's count depends on where execution starts. Reaching the stop only
// marks the hand-off and the loop runs on; a halt or a spent budget then picks its exit status by
// that mark. Console bytes go out after each slice, ahead of its verdict.
constexpr int kHandedOff = 0, kLoaderHalted = 1, kFailed = 2, kUsage = 64, kNoInput = 66;

const char* const kHelp =
    "usage: boot [--a0 X] [--a1 X] [--a2 X] [--a3 X] [--budget N] [--at ADDR] IMAGE\n"
    "\n"
    "Boots IMAGE on the emulator bench as the boot monitor would: a raw image is\n"
    "copied to ADDR (default 0x80060000) and started there; an ELF file has its\n"
    "loadable segments placed at their addresses and starts at its entry point.\n"
    "a0..a3 are the words the boot monitor passes (default 0). The serial console\n"
    "goes to stdout byte for byte; the verdict goes to stderr. After the hand-off to\n"
    "the kernel at 0x80060000 the kernel runs on until it halts (branch to itself),\n"
    "faults or the budget of N instructions (default 4000000000) is used up.\n"
    "\n"
    "exit status:\n"
    "  0   handed off to the kernel, which then halted or ran out of budget\n"
    "  1   the loader halted before the hand-off\n"
    "  2   a fault, or the budget ran out before the hand-off\n"
    "  64  usage error\n"
    "  66  the image cannot be read or is not an image\n";

// Base 0 lets the prefix choose the radix: 0x10 gives 16 and 010 gives 8. A leading minus is
// refused because strtoull would turn -1 into 2^64-1. errno is cleared first since strtoull sets
// it on overflow but does not reset it on success. out is written only on success.
bool parse_u64(const char* s, uint64_t& out) {
  if (!*s || *s == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (errno || *end) return false;
  out = v;
  return true;
}

int usage(const std::string& msg) {
  std::fprintf(stderr, "boot: %s\n(boot --help shows the usage)\n", msg.c_str());
  return kUsage;
}

// shown counts the bytes already written, so only the new tail goes out: with shown at 10 and a
// console of 14 bytes, 4 bytes are written from offset 10. fwrite takes a length, so zero bytes in
// the output survive.
void flush_console(const bench::Board& board, size_t& shown) {
  std::string c = board.console();
  if (c.size() > shown) std::fwrite(c.data() + shown, 1, c.size() - shown, stdout);
  shown = c.size();
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::array<uint32_t, 4> words{};
  uint64_t budget = 4'000'000'000ull;
  uint32_t at = bench::kLoadAddress;
  const char* image_path = nullptr;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--a0" || a == "--a1" || a == "--a2" || a == "--a3" || a == "--budget" || a == "--at") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      uint64_t v;
      if (!parse_u64(argv[++i], v)) return usage(a + ": not a number: " + argv[i]);
      if (a == "--budget") {
        budget = v;
      } else if (v > 0xFFFFFFFFull) {
        // Only the budget may use all 64 bits; addresses and register words are refused here
        // instead of being cut to 32 bits.
        return usage(a + ": does not fit 32 bits: " + argv[i]);
      } else if (a == "--at") {
        at = uint32_t(v);
      } else {
        // The digit in the option name is the index: --a2 sets words[2].
        words[size_t(a[3] - '0')] = uint32_t(v);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else if (image_path) {
      return usage("one image only");
    } else {
      image_path = argv[i];
    }
  }
  if (!image_path) return usage("no image given");

  bench::Board board;
  uint32_t start;
  try {
    std::vector<uint8_t> bytes = bench::read_file(image_path);
    // The size test keeps memcmp inside the buffer. The literal is split because E is a hex digit
    // and would otherwise be taken into the \x escape.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
      bench::Elf elf = bench::parse_elf(std::move(bytes), image_path);
      if (elf.segments.empty()) throw std::runtime_error(std::string(image_path) + ": ELF file has no loadable segment");
      for (const auto& s : elf.segments) {
        board.write(s.vaddr, std::span(elf.file).subspan(s.offset, s.filesz));
        // Memory beyond the file's bytes must read as zero: filesz 0x100 with memsz 0x180 clears
        // 0x80 bytes from vaddr + 0x100.
        if (s.memsz > s.filesz) board.fill(s.vaddr + s.filesz, s.memsz - s.filesz, 0);
      }
      // The segments are already in memory, so no image bytes are passed, just the argument words
      // and the entry point.
      board.place_image({}, words, elf.entry);
      start = elf.entry;
    } else {
      if (bytes.empty()) throw std::runtime_error(std::string(image_path) + ": empty file, not an image");
      board.place_image(bytes, words, at);
      start = at;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boot: %s\n", e.what());
    // Any exception while reading, parsing or placing the image ends here, before an instruction
    // has run.
    return kNoInput;
  }

  // The loader's first instruction is one arrival at the load address when it starts there.
  board.add_stop(bench::kLoadAddress, start == bench::kLoadAddress ? 2 : 1);
  size_t shown = 0;
  uint64_t total = 0;
  bool handed_off = false;
  for (;;) {
    // Each slice gets what is left: a hand-off after 1000000 instructions leaves 3999000000 of the
    // default budget for the kernel.
    bench::RunResult r = board.run(budget - total);
    total += r.instructions;
    flush_console(board, shown);
    switch (r.reason) {
      case bench::StopReason::Address:
        handed_off = true;
        std::fprintf(stderr, "bench: handed off to the kernel at 0x%08" PRIx32 " after %" PRIu64 " instructions\n",
                     r.pc, total);
        // Inside the switch, continue applies to the enclosing for loop, so the board resumes with
        // the remaining budget.
        continue;
      case bench::StopReason::Halt:
        std::fprintf(stderr, "bench: halted at 0x%08" PRIx32 " (branch to itself) after %" PRIu64 " instructions\n",
                     r.pc, total);
        return handed_off ? kHandedOff : kLoaderHalted;
      case bench::StopReason::Budget:
        std::fprintf(stderr, "bench: stopped by the instruction budget (%" PRIu64 ") at 0x%08" PRIx32 "\n", budget,
                     r.pc);
        // Running out of budget is a success once the kernel has control, since a kernel need not
        // halt by itself.
        return handed_off ? kHandedOff : kFailed;
      case bench::StopReason::Fault:
        std::fprintf(stderr, "bench: fault at 0x%08" PRIx32 ": %s\n", r.pc, r.error.c_str());
        return kFailed;
      case bench::StopReason::Guard:  // this tool sets no guard; kept for completeness
        std::fprintf(stderr, "bench: memory guard at 0x%08" PRIx32 ": %s\n", r.pc, r.error.c_str());
        return kFailed;
    }
  }
}
