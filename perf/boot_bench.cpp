// The boot-time benchmark: builds a boot image per reference payload and per
// loader variant (decoder line x optimisation) with mkimage, boots each on the
// bench and counts instructions per phase; runs the bare decoder of the same
// line over the same stream into the same region; prints one table and writes
// it to a file.
//
//   boot_bench [--out FILE] [--payloads abc] [--variants NAME,...] [--no-compression]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/mips.h"
#include "image/lzma_header.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Both decoders write the kernel here, so their outputs can be compared with it in the same way.
constexpr uint32_t kLoad = bench::kLoadAddress;
constexpr uint32_t kLink = bench::kLinkAddress;
constexpr uint32_t kBareInput = 0x82000000;  // the stream, for the bare decoder
constexpr uint32_t kBareProbs = 0x81A00000;  // its probability array
// The stack grows down from 256 bytes below the probability array, which extends upward, so the
// two move apart.
constexpr uint32_t kBareStack = 0x819FFF00;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The command goes through the shell, so paths in it must have passed through quote(). A non-zero
// result throws and ends the benchmark.
void sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) fail("command failed (" + std::to_string(WEXITSTATUS(rc)) + "): " + cmd);
}

// Inside single quotes only the quote itself needs care: it's becomes 'it'\''s', which closes the
// string, adds an escaped quote and opens it again.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Seconds on a steady clock with an arbitrary zero; only differences between two calls mean
// anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// `objects` goes to mkimage as the loader's objects; `bare` is the ELF file of the bare decoder
// for the same line.
struct Variant {
  std::string name, objects, bare;
};

std::vector<Variant> variants_from(const std::string& list) {
  std::vector<Variant> v;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // Splits name=objects=bare at the first and the last equals sign. For "x=objs=b.elf" these are
    // at 1 and 6, so the middle part is substr(2, 4), "objs".
    auto a = item.find('='), b = item.rfind('=');
    v.push_back({item.substr(0, a), item.substr(a + 1, b - a - 1), item.substr(b + 1)});
  }
  return v;
}

// --- the linked image's code, by symbol ---------------------------------------

enum Kind { Startup, Console, Decoder, ReadByte, Main, Other };

// `raw` is the flat image with its first byte at kLink, while `elf` supplies the symbols. Code is
// examined at link addresses throughout; only the start-up ranges are later moved to the load
// address.
struct Image {
  Bytes raw;
  bench::Elf elf;
  uint32_t code_end = 0, rodata_end = 0;
  struct Fn {
    uint32_t begin, end;
    Kind kind;
    std::string name;
  };
  // In ascending order and without gaps: each entry ends where the next begins, the last one at
  // code_end.
  std::vector<Fn> fns;

  // Reads a big-endian instruction word: kLink + 8 gives raw[8] to raw[11], raw[8] being the
  // highest byte.
  uint32_t word(uint32_t link_addr) const {
    uint32_t o = link_addr - kLink;
    if (o + 4 > raw.size()) fail("address outside the image");
    return uint32_t(raw[o]) << 24 | uint32_t(raw[o + 1]) << 16 | uint32_t(raw[o + 2]) << 8 | raw[o + 3];
  }
  // Finds only the one name that load_image kept for each address; other symbols have to be looked
  // up through elf.sym().
  const Fn& fn(const std::string& name) const {
    for (auto& f : fns)
      if (f.name == name) return f;
    fail("no function " + name + " in the image");
  }
};

// The start-up names include labels inside the routine, because load_image cuts the code at every
// symbol. A label missing here that lies at either end of start-up would shorten the range counted
// for it. The rfind(prefix, 0) == 0 tests mean "starts with".
Kind kind_of(const std::string& n) {
  static const char* startup[] = {"startup", "image_start", "here", "copy", "flush", "copy_done", "clear_bss", "clear", "set_stack"};
  for (auto s : startup)
    if (n == s) return Startup;
  if (n.rfind("console_", 0) == 0 || n == "lp_Print" || n == "format_number" || n == "serial_put_char") return Console;
  if (n.rfind("LzmaDec_", 0) == 0 || n.rfind("LzmaProps_", 0) == 0 || n == "memcpy") return Decoder;
  if (n == "payload_read_byte") return ReadByte;
  if (n == "kernel_boot_main") return Main;
  return Other;
}

// Derives the functions from the distance between symbols, not from symbol sizes, so padding after
// a function counts as part of it.
Image load_image(const std::string& dir) {
  Image im;
  im.raw = bench::read_file(dir + "/loader.bin");
  im.elf = bench::read_elf(dir + "/loader.linked.elf");
  im.code_end = im.elf.sym("code_end");
  im.rodata_end = im.elf.sym("rodata_end");
  // The map sorts the addresses, which the end-at-the-next-start rule needs, and gathers symbols
  // that share an address into one entry.
  std::map<uint32_t, std::vector<std::string>> at;
  for (auto& [name, v] : im.elf.symbols)
    if (v >= kLink && v < im.code_end) at[v].push_back(name);
  for (auto it = at.begin(); it != at.end(); ++it) {
    auto next = std::next(it);
    uint32_t end = next == at.end() ? im.code_end : next->first;
    Kind k = Other;
    std::string name = it->second.front();
    // Among names for the same address one with a known kind wins over the others, so an alias
    // cannot hide a routine from the phase counts. Without such a name the first one stands, as
    // Other.
    for (auto& n : it->second) {
      if (kind_of(n) != Other) {
        k = kind_of(n);
        name = n;
      }
    }
    im.fns.push_back({it->first, end, k, name});
  }
  return im;
}

// Accepts the MIPS conditional branches: beq, bne, blez, bgtz, their "likely" forms, and under
// opcode 1 the bltz and bgez pairs (rt 0 to 3). The linking branches and plain jumps are left out.
// `*target` is written only when the result is true.
bool is_branch(uint32_t w, uint32_t pc, uint32_t* target) {
  uint32_t op = w >> 26;
  bool br = op == 0x04 || op == 0x05 || op == 0x06 || op == 0x07 || op == 0x14 || op == 0x15 || op == 0x16 ||
            op == 0x17 || (op == 0x01 && (((w >> 16) & 0x1F) <= 3));
  if (br) *target = bench::mips::branch_target(w, pc);
  return br;
}

// The loop that starts at `label`: up to the delay slot of the branch back to it.
std::pair<uint32_t, uint32_t> loop_at(const Image& im, uint32_t label) {
  // Looks at up to 64 instructions. In the range returned, pc + 8 takes in the branch and its
  // delay slot, which runs with the loop: a branch at 0x10C back to 0x100 gives 0x100 up to, not
  // including, 0x114.
  for (uint32_t pc = label; pc < label + 256; pc += 4) {
    uint32_t t;
    if (is_branch(im.word(pc), pc, &t) && t == label) return {label, pc + 8};
  }
  fail("no loop at a start-up label");
}

// Loops of [begin, end): every backward branch and its target.
std::vector<std::pair<uint32_t, uint32_t>> loops_in(const Image& im, uint32_t begin, uint32_t end) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t pc = begin; pc < end; pc += 4) {
    uint32_t t;
    // Results come in the order of the branches, so a nested loop is listed before the loop around
    // it, and a search for the first match meets the inner one first.
    if (is_branch(im.word(pc), pc, &t) && t <= pc && t >= begin) v.push_back({t, pc + 8});
  }
  return v;
}

// Compares the top six bits only, so it can tell loads, stores, cache and jump-and-link apart, but
// not the register instructions that share opcode 0.
bool any_op(const Image& im, std::pair<uint32_t, uint32_t> r, uint32_t op) {
  for (uint32_t pc = r.first; pc < r.second; pc += 4)
    if (im.word(pc) >> 26 == op) return true;
  return false;
}

// --- one boot, by phase ---------------------------------------------------------

struct Figures {
  // Instruction counts. The phases from `copy` to `handoff` add up to `total` as long as nothing
  // is printed during the decoder call; `bare` comes from a separate run.
  uint64_t copy = 0, startup_cache = 0, startup_rest = 0, header = 0, fill = 0, decode = 0, kernel_cache = 0,
           console = 0, handoff = 0, total = 0, bare = 0;
  uint32_t kernel_bytes = 0, stream_bytes = 0, code = 0, rodata = 0;
  double boot_s = 0, bare_s = 0;
};

// Finds the interesting loops in the linked code, then runs the boot in three legs: to the
// decoder's entry, to its return, and to the kernel's entry. The range counters run on across the
// legs, so a snapshot at each stop lets a phase be taken as a difference or as what remains of a
// leg.
Figures boot_by_phase(const Image& im, const Bytes& kernel) {
  // Start-up ranges are found at link addresses and moved down by this: 0x81800040 is executed at
  // 0x80060040. Everything after start-up runs where it was linked and needs no shift.
  const uint32_t off = kLink - kLoad;  // start-up runs at the load address
  const auto& kbm = im.fn("kernel_boot_main");
  const uint32_t decode_entry = im.elf.sym("LzmaDec_DecodeToDic");

  uint32_t decode_return = 0;
  for (uint32_t pc = kbm.begin; pc < kbm.end; pc += 4) {
    uint32_t w = im.word(pc);
    // Opcode 3 is jump-and-link, which returns past its delay slot: a call at 0x100 comes back to
    // 0x108. With more than one such call the last would be used.
    if (w >> 26 == 0x03 && bench::mips::jump_target(w, pc) == decode_entry) decode_return = pc + 8;
  }
  if (!decode_return) fail("kernel_boot_main does not call LzmaDec_DecodeToDic");
  std::pair<uint32_t, uint32_t> cache_loop{}, fill_loop{}, fill_body{};
  for (auto l : loops_in(im, kbm.begin, kbm.end)) {
    // Opcode 0x2F is the cache instruction; the first loop holding one is taken as the walk over
    // the kernel.
    if (!cache_loop.first && any_op(im, l, 0x2F)) cache_loop = l;
    // The fill is recognised by its shape: at most six instructions, with a store word (0x2B), no
    // call (0x03) and no cache instruction. The size limit keeps longer loops that also store
    // words from matching.
    if (!fill_loop.first && l.second - l.first <= 24 && any_op(im, l, 0x2B) && !any_op(im, l, 0x03) &&
        !any_op(im, l, 0x2F))
      fill_loop = l;
  }
  // -Os lays the fill out as a test at the top that branches forward to a
  // body ending in a plain branch back to the test.
  for (uint32_t pc = kbm.begin; !fill_loop.first && pc < kbm.end; pc += 4) {
    uint32_t w = im.word(pc), t;
    // 0x1000 in the upper half is beq $zero, $zero, the unconditional branch. Only one that goes
    // back within kernel_boot_main can close the loop.
    if ((w >> 16) != 0x1000 || !is_branch(w, pc, &t) || t > pc || t < kbm.begin) continue;
    // Seeks, within ten instructions of the top, the test's forward branch into a short body that
    // ends at pc. With t 0x100, q 0x104, T 0x180 and pc 0x188, the test is 0x100 to 0x10C and the
    // body 0x180 to 0x190. The code between them is not part of the loop, so the two are counted
    // as separate ranges.
    for (uint32_t q = t; q < t + 40 && q < pc; q += 4) {
      uint32_t T;
      if (is_branch(im.word(q), q, &T) && T > q && T <= pc && pc - T <= 24 &&
          any_op(im, {T, pc + 8}, 0x2B) && !any_op(im, {T, pc + 8}, 0x03)) {
        fill_loop = {t, q + 8};
        fill_body = {T, pc + 8};
        break;
      }
    }
  }
  if (!cache_loop.first || !fill_loop.first) fail("cache or probability loop not found in kernel_boot_main");

  std::vector<std::pair<uint32_t, uint32_t>> ranges(6);  // 0 start-up, 1 copy loop, 2 cache pass + sync,
  // 3 console (sum), 4 probability fill, 5 kernel cache loop
  uint32_t s_begin = ~0u, s_end = 0;
  // The labels cut start-up into several entries; the lowest begin and the highest end join them
  // into one range again.
  for (auto& f : im.fns)
    if (f.kind == Startup) s_begin = std::min(s_begin, f.begin), s_end = std::max(s_end, f.end);
  ranges[0] = {s_begin - off, s_end - off};
  auto c = loop_at(im, im.elf.sym("copy"));
  ranges[1] = {c.first - off, c.second - off};
  auto fl = loop_at(im, im.elf.sym("flush"));
  // The flush loop ends before the sync at copy_done, so the range is stretched to one instruction
  // past that label.
  ranges[2] = {fl.first - off, im.elf.sym("copy_done") + 4 - off};  // the loop and its sync
  ranges[3] = {0, 0};  // the console's routines: one range each, from index 6 on
  for (auto& f : im.fns)
    if (f.kind == Console) ranges.push_back({f.begin, f.end});
  ranges[4] = fill_loop;
  ranges[5] = cache_loop;
  // Added even when empty, because sum_console always treats the last entry as fill and never as
  // console.
  ranges.push_back(fill_body);  // the last: a second part of the fill, or empty
  if (std::getenv("BOOT_BENCH_DEBUG"))
    for (auto& r : ranges) std::fprintf(stderr, "range %08x %08x\n", r.first, r.second);

  bench::Board board;
  board.place_image(im.raw, {0x00000001, 0x81F00000, 0x00000000, 0x04000000});
  board.count_ranges(ranges);
  board.add_stop(decode_entry);
  board.add_stop(decode_return);
  // The image itself starts at the load address, so arriving there the first time is the start of
  // the boot and the second time is the hand-off to the kernel.
  board.add_stop(kLoad, 2);

  Figures f;
  double t = now();
  auto r1 = board.run();
  // Folds the extra ranges into their fixed slots. With three console routines there are ten
  // entries: 6 to 8 are added to slot 3, and 9, the fill's second part, to slot 4. It works on a
  // copy, so the board's own counters stay as they are.
  auto sum_console = [&] {
    auto c = board.range_counts();
    for (size_t i = 6; i + 1 < c.size(); ++i) c[3] += c[i];
    c[4] += c.back();
    return c;
  };
  auto c1 = sum_console();
  // Each leg must end at its expected stop; otherwise its counts would be put down to the wrong
  // phase.
  if (r1.reason != bench::StopReason::Address || r1.pc != decode_entry) fail("boot did not reach the decoder: " + board.console());
  auto r2 = board.run();
  auto c2 = sum_console();
  if (r2.reason != bench::StopReason::Address || r2.pc != decode_return) fail("decoder did not return");
  auto r3 = board.run();
  auto c3 = sum_console();
  f.boot_s = now() - t;
  if (r3.reason != bench::StopReason::Address || r3.pc != kLoad) fail("no hand-off: " + board.console());
  // Compared at the moment of hand-off, before any kernel code runs, so figures are reported only
  // for a boot that expanded the kernel exactly.
  auto out = board.read(kLoad, uint32_t(kernel.size()));
  if (out != kernel) fail("the loader's output differs from the kernel");

  // Start-up and the fill are over before the decoder is entered, so the first snapshot holds
  // their full counts.
  f.copy = c1[1];
  f.startup_cache = c1[2];
  // Range 0 spans all of start-up including both loops, so they are taken off again.
  f.startup_rest = c1[0] - c1[1] - c1[2];
  f.fill = c1[4];
  f.decode = r2.instructions;
  // Only what was added after the decoder returned counts as the walk over the expanded kernel.
  f.kernel_cache = c3[5] - c2[5];
  f.console = c3[3];
  // Whatever the first leg executed outside start-up, console and fill. If the leg took 1000
  // instructions, of which 600, 250 and 100 fell in those ranges, the header phase gets 50.
  f.header = r1.instructions - c1[0] - c1[3] - c1[4];
  // The third leg less its own share of console and cache work, hence the differences between the
  // last two snapshots.
  f.handoff = r3.instructions - (c3[3] - c2[3]) - (c3[5] - c2[5]);
  f.total = r1.instructions + r2.instructions + r3.instructions;
  f.code = im.code_end - kLink;
  f.rodata = im.rodata_end - im.code_end;
  f.kernel_bytes = uint32_t(kernel.size());
  return f;
}

// The bare decoder of the same line over the same stream into the same region.
void bare_decode(const std::string& bare_elf, const Bytes& stream, const Bytes& kernel, bool sdk26, Figures& f) {
  bench::Elf e = bench::read_elf(bare_elf);
  bench::Board board;
  for (auto& s : e.segments) {
    // The whole segment is zeroed first and the file's bytes are laid over it, which leaves the
    // part beyond filesz zero. In the other order the fill would erase the code.
    board.fill(s.vaddr, s.memsz, 0);
    board.write(s.vaddr, std::span<const uint8_t>(e.file.data() + s.offset, s.filesz));
  }
  const auto header = lzma_header::read(stream);
  if (!header || !header->properties_valid()) fail("the stream's header is short or refused");
  const uint32_t lc = header->lc(), lp = header->lp(), pb = header->pb(), size = header->size_low();
  // The stated size becomes the decoder's output limit and dictionary size, so it must match the
  // kernel before the run.
  if (size != kernel.size()) fail("stream size differs from the kernel's");
  // Drops the 13 header bytes. The five range coder bytes stay in front, as the bare decoder reads
  // those itself.
  const std::span<const uint8_t> coded = std::span(stream).subspan(lzma_header::kSize);
  board.write(kBareInput, coded);
  // The newer line's model has a larger fixed part. With lc 1 and lp 2 the literal part is 768 <<
  // 3 = 6144, giving 8128 entries for it and 7990 for the other.
  uint32_t count = (sdk26 ? 1984 : 1846) + (768u << (lc + lp));
  // Filled from the host because the bare decoder expects a ready model. The fill therefore costs
  // no instructions in `bare`, while the loader's own fill is part of its total.
  Bytes probs(4 * size_t(count));
  for (uint32_t i = 0; i < count; ++i) probs[4 * i + 2] = 0x04;  // 1024, big-endian
  board.write(kBareProbs, probs);
  // In the order of the parameters of bare_decode in perf/bare_decoder.c. The last packs the
  // properties one per byte: lc 1, lp 2, pb 2 gives 0x020201.
  const uint32_t args[] = {kBareInput, uint32_t(coded.size()), kLoad, size, kBareProbs, lc | lp << 8 | pb << 16};
  double t = now();
  auto r = board.call(e.sym("bare_decode"), args, kBareStack, 4'000'000'000ull);
  f.bare_s = now() - t;
  // The low byte of the return value is the SDK's result, zero for success. The status and
  // remainLen above it are not examined; the comparison below shows whether the output is
  // complete.
  if (r.run.reason != bench::StopReason::Address || (r.v0 & 0xFF) != 0) fail("bare decoder failed");
  if (board.read(kLoad, size) != kernel) fail("the bare decoder's output differs from the kernel");
  f.bare = r.run.instructions;
}

// Declared apart from its definition to carry the attribute, which has the compiler check the
// arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // Longer results are cut to 511 characters; a table row stays well under that.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

size_t file_size(const std::string& path) { return bench::read_file(path).size(); }

}  // namespace

// The handler around the whole body turns any exception, those from fail() included, into one
// message and exit status 1.
int main(int argc, char** argv) try {
  std::string out_path = BENCH_RESULTS, payload_sel = "abc", variant_sel;
  bool compression = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last matches none of these tests and ends in the
    // usage message.
    if (a == "--out" && i + 1 < argc) out_path = argv[++i];
    else if (a == "--payloads" && i + 1 < argc) payload_sel = argv[++i];
    else if (a == "--variants" && i + 1 < argc) variant_sel = argv[++i];
    else if (a == "--no-compression") compression = false;
    else fail("usage: boot_bench [--out FILE] [--payloads abc] [--variants NAME,...] [--no-compression]");
  }
  struct Payload {
    char id;
    std::string label, path;
  };
  const std::vector<Payload> all{{'a', "a: machine code 11 MiB", BENCH_PAYLOAD_A},
                                 {'b', "b: sample kernel", BENCH_PAYLOAD_B},
                                 {'c', "c: small 64 KiB", BENCH_PAYLOAD_C}};
  auto variants = variants_from(BENCH_VARIANTS);
  // Commas around both the list and the name make only whole names match: choosing "sdk9" does not
  // select "sdk922-O2".
  if (!variant_sel.empty())
    std::erase_if(variants, [&](const Variant& v) { return ("," + variant_sel + ",").find("," + v.name + ",") == std::string::npos; });

  const std::string work = BENCH_WORK_DIR;
  std::string text;
  // Prints at once, so each row shows as soon as its boot is done, and keeps the same text for the
  // results file.
  auto emit = [&](const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
    text += s;
  };

  emit("Boot benchmark: instructions executed on the bench (deterministic); seconds are wall clock, information only.\n");
  emit(fmt("%-10s %-22s %9s %8s %7s %8s %7s %11s %9s %8s %7s %11s %7s %11s %7s %6s %6s %9s %9s %6s %6s\n", "loader",
           "payload", "su-copy", "su-cache", "su-rest", "header", "fill", "decode", "k-cache", "console", "handoff",
           "total", "ins/B", "bare-dec", "ratio", "code", "rodata", "kernel", "stream", "boot-s", "bare-s"));
  std::map<std::string, Figures> a_figures;
  std::string a_stream;
  for (auto& p : all) {
    if (payload_sel.find(p.id) == std::string::npos) continue;
    Bytes kernel = bench::read_file(p.path);
    std::string stream_path;
    // The first variant has mkimage compress the kernel; the later ones are given that stream. All
    // variants thus decode the same bytes, and compression runs once per payload.
    for (auto& v : variants) {
      std::string dir = work + "/" + v.name + "/" + std::string(1, p.id);
      std::string input = stream_path.empty() ? "--kernel " + quote(p.path) : "--payload " + quote(stream_path);
      sh(BENCH_MKIMAGE " " + input + " --notice 'Boot benchmark' --objects " + quote(v.objects) + " --out " +
         quote(dir));
      if (stream_path.empty()) stream_path = dir + "/payload.lzma";
      Image im = load_image(dir);
      Figures f = boot_by_phase(im, kernel);
      Bytes stream = bench::read_file(dir + "/payload.lzma");
      // Set after boot_by_phase, which returns a fresh record; bare_decode then adds its figures
      // to that same record.
      f.stream_bytes = uint32_t(stream.size());
      // The prefix "sdk26" in the variant's name selects the larger model, so the name has to
      // agree with the decoder that was built.
      bare_decode(v.bare, stream, kernel, v.name.rfind("sdk26", 0) == 0, f);
      emit(fmt("%-10s %-22s %9llu %8llu %7llu %8llu %7llu %11llu %9llu %8llu %7llu %11llu %7.2f %11llu %7.4f %6u %6u %9u %9u %6.2f %6.2f\n",
               v.name.c_str(), p.label.c_str(), (unsigned long long)f.copy, (unsigned long long)f.startup_cache,
               (unsigned long long)f.startup_rest, (unsigned long long)f.header, (unsigned long long)f.fill,
               (unsigned long long)f.decode, (unsigned long long)f.kernel_cache, (unsigned long long)f.console,
               (unsigned long long)f.handoff, (unsigned long long)f.total, double(f.decode) / f.kernel_bytes,
               (unsigned long long)f.bare, double(f.total) / double(f.bare), f.code, f.rodata, f.kernel_bytes,
               f.stream_bytes, f.boot_s, f.bare_s));
      // Kept for the comparison against sdk922-O2 and for the compression table below, both of
      // which use payload a only.
      if (p.id == 'a') a_figures[v.name] = f, a_stream = stream_path;
    }
  }
  emit("\nsu-copy, su-cache (loop + sync), su-rest: start-up at the load address; header: header step, glue and\n"
       "main-flow code before the decoder (probability fill apart); decode: the LzmaDec_DecodeToDic call;\n"
       "k-cache: the cache loop over the kernel; console: every console routine; handoff: the rest after the\n"
       "decoder; total: entry to hand-off; ins/B: decode per output byte; bare-dec: the bare decoder's call;\n"
       "ratio: total / bare-dec; code, rodata: bytes up to code_end and rodata_end.\n");

  // Whole boot of each line against 9.22 at -O2, payload a.
  if (a_figures.count("sdk922-O2"))
    for (auto& [name, f] : a_figures)
      if (name != "sdk922-O2")
        emit(fmt("payload a, %s against sdk922-O2: whole boot %+.2f%%, decode %+.2f%%, code %+d bytes\n", name.c_str(),
                 100.0 * (double(f.total) / double(a_figures["sdk922-O2"].total) - 1),
                 100.0 * (double(f.decode) / double(a_figures["sdk922-O2"].decode) - 1),
                 int(f.code) - int(a_figures["sdk922-O2"].code)));
  {
    // Takes just the first line of the file; if it cannot be opened or is empty, the line is left
    // out without an error.
    std::ifstream src(BENCH_SDK26_SOURCE);
    std::string line;
    if (std::getline(src, line)) emit("current SDK line from " + line + "\n");
  }

  // There is no stream to compare with when payload a was not selected or no variant ran, so the
  // section is skipped.
  if (compression && !a_stream.empty()) {
    std::string a = all[0].path, tmp = work + "/lzma-alone.out";
    emit(fmt("\nCompression of payload a (%zu bytes):\n", file_size(a)));
    emit(fmt("  lzpack (build settings: lc 1 lp 2 pb 2, 8 MiB dictionary)   %9zu\n", file_size(a_stream)));
    if (std::string(BENCH_LZMA_ALONE).empty()) {
      emit("  lzma_alone not found (package lzma-alone)\n");
    } else {
      // Each pair is the printed label and the options for the command, which begin with a space
      // because they are appended directly after the output path.
      const std::pair<const char*, const char*> runs[] = {
          {"lzma_alone e, defaults (lc 3 lp 0 pb 2, -d23 -fb128)", ""},
          {"lzma_alone e -lc1 -lp2 -pb2 (else defaults)", " -lc1 -lp2 -pb2"},
          {"lzma_alone e -a1 -d23 -fb273 -mc1000 -mfbt4 -lc1 -lp2 -pb2", " -a1 -d23 -fb273 -mc1000 -mfbt4 -lc1 -lp2 -pb2"},
          {"lzma_alone e -a1 -d24 -fb273 -mc1000 -mfbt4 -lc1 -lp2 -pb2", " -a1 -d24 -fb273 -mc1000 -mfbt4 -lc1 -lp2 -pb2"}};
      for (auto& [label, opts] : runs) {
        double t = now();
        // Every run writes the same output file. A failed command throws, so the size of an
        // earlier run's file is not reported in its place.
        sh(std::string(BENCH_LZMA_ALONE) + " e " + quote(a) + " " + quote(tmp) + opts + " >/dev/null 2>&1");
        emit(fmt("  %-60s %9zu  (%.1f s)\n", label, file_size(tmp), now() - t));
      }
    }
  }

  // Opened only after all the runs, so a benchmark that fails on the way leaves the earlier
  // results file as it was.
  std::ofstream o(out_path);
  o << text;
  if (!o) fail("cannot write " + out_path);
  std::printf("\nwritten to %s\n", out_path.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "boot_bench: %s\n", e.what());
  return 1;
}
