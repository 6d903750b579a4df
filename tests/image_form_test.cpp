// The boot image as mkimage builds it: the ELF delivery form field by field
// (read back both with readelf and as raw bytes) and the link layout around
// the payload and the notice, for kernels, notices and streams of many sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/elf.h"
#include "support/image_builder.h"
#include "support/readelf.h"
#include "support/test_data.h"

namespace {

using bench::read_file;
using image_builder::list_dir;
using test_data::stream_header;
using Bytes = std::vector<uint8_t>;

// The board's and the ELF form's numbers, stated here on their own.
constexpr uint32_t kLoad = 0x80060000;
// Linked address of the image's first byte, apart from kLoad where it is delivered. Subtracting it
// from a symbol of loader.linked.elf gives an offset in loader.bin: 0x81801234 is byte 0x1234.
constexpr uint32_t kLink = 0x81800000;
constexpr uint32_t kLimit = test_data::kMaxKernelSize;
constexpr uint32_t kTextOff = 0x1000;

// Rounds v up to a multiple of a, which must not be zero; v + a - 1 has to fit in 32 bits.
// align(0x1005, 4) is 0x1008, and 0x1008 stays as it is.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
// at() throws on an offset past the end, so a short file fails the test instead of yielding stray
// memory.
uint16_t be16(const Bytes& b, size_t o) { return uint16_t(b.at(o) << 8 | b.at(o + 1)); }
uint32_t be32(const Bytes& b, size_t o) { return uint32_t(be16(b, o)) << 16 | be16(b, o + 2); }

// --- one built image, read back ---
struct Image {
  BuildResult build;
  Bytes bin, elf, lzma;
  std::map<std::string, uint32_t> link_syms;  // from loader.linked.elf
  // A missing symbol fails the test but returns 0 so that the caller can go on. 0 - kLink would
  // wrap to 0x7E800000, which is why check_layout asserts the range of payload_start before it
  // subtracts.
  uint32_t sym(const std::string& name) const {
    auto it = link_syms.find(name);
    if (it == link_syms.end()) {
      ADD_FAILURE() << "loader.linked.elf has no symbol " << name;
      return 0;
    }
    return it->second;
  }
};

// Reports a failed run itself and returns nullopt, so callers only test the optional. A run that
// is expected to fail has to call build_image directly, because that report would fail the test.
std::optional<Image> build(const ImageOptions& o) {
  Image im;
  im.build = build_image(o);
  if (im.build.status != 0) {
    ADD_FAILURE() << "mkimage failed (" << im.build.status << "): " << im.build.err;
    return std::nullopt;
  }
  im.bin = read_file(im.build.dir + "/loader.bin");
  im.elf = read_file(im.build.dir + "/loader.elf");
  im.lzma = read_file(im.build.dir + "/payload.lzma");
  // Nameless entries such as the null symbol are skipped. If two symbols share a name, the later
  // one in the table wins.
  for (auto& s : readelf(im.build.dir + "/loader.linked.elf").symbols)
    if (!s.name.empty()) im.link_syms[s.name] = s.value;
  return im;
}

// What the ELF form must hold for an image of S bytes.
struct ElfLayout {
  // Members are initialised in the order declared here and each offset builds on the one before,
  // so this order must stay that of the file. For 5 image bytes: symoff 0x1008, stroff 0x1068
  // after six 16-byte symbols, shstroff 0x10B9, shoff 0x10DC, file_size 0x11A4 after five 40-byte
  // headers.
  uint32_t s, symoff, stroff, shstroff, shoff, file_size;
  explicit ElfLayout(uint32_t size)
      : s(size),
        symoff(align(kTextOff + size, 4)),
        stroff(symoff + 96),
        shstroff(stroff + 81),
        shoff(align(shstroff + 33, 4)),
        file_size(shoff + 5 * 40) {}
};

// The length is passed because the text holds NULs; without it the string would end at its first
// byte and be empty. The names start at 1, 9, 33 and 58, the offsets the symbol entries must
// carry.
const std::string kStrtab("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
// The names start at 1, 9, 17 and 27, the offsets the section headers must carry. The 33rd byte is
// the NUL that ends .text; the literal's own closing NUL is not counted.
const std::string kShstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);

// Looks at from up to but not including to. An empty range passes, which is what happens when a
// size is already aligned and there is no padding.
bool all_zero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (b.at(i) != 0) return false;
  return true;
}

// Walks loader.elf from front to back at the offsets ElfLayout derives from the size of
// loader.bin. The checks leave no byte out, so stray data in the gaps shows up as well as a wrong
// field.
void check_elf_bytes(const Bytes& e, const Bytes& bin) {
  const ElfLayout L(uint32_t(bin.size()));
  // Asserted first because the comparisons below form iterators from these offsets without a
  // bounds check.
  ASSERT_EQ(e.size(), L.file_size) << "the section header table must end the file";

  // Class 1 is 32-bit and data 2 is big-endian, hence be16 and be32 for all that follows.
  const Bytes ident = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 16), ident);
  EXPECT_EQ(be16(e, 16), 2) << "e_type";
  EXPECT_EQ(be16(e, 18), 8) << "e_machine";
  EXPECT_EQ(be32(e, 20), 1u) << "e_version";
  EXPECT_EQ(be32(e, 24), kLoad) << "e_entry";
  EXPECT_EQ(be32(e, 28), 52u) << "e_phoff";
  EXPECT_EQ(be32(e, 32), L.shoff) << "e_shoff";
  EXPECT_EQ(be32(e, 36), 0u) << "e_flags";
  EXPECT_EQ(be16(e, 40), 52) << "e_ehsize";
  EXPECT_EQ(be16(e, 42), 32) << "e_phentsize";
  EXPECT_EQ(be16(e, 44), 1) << "e_phnum";
  EXPECT_EQ(be16(e, 46), 40) << "e_shentsize";
  EXPECT_EQ(be16(e, 48), 5) << "e_shnum";
  EXPECT_EQ(be16(e, 50), 4) << "e_shstrndx";

  std::array<uint32_t, 8> ph{};
  for (int i = 0; i < 8; i++) ph[i] = be32(e, 52 + 4 * i);
  // Type 1 is a loadable segment, flags 5 are read and execute. ELF wants offset and address to
  // agree modulo the alignment, and 0x1000 and 0x80060000 both leave 0 modulo 0x1000.
  EXPECT_EQ(ph, (std::array<uint32_t, 8>{1, kTextOff, kLoad, kLoad, L.s, L.s, 5, 0x1000}))
      << "type offset vaddr paddr filesz memsz flags align";
  EXPECT_TRUE(all_zero(e, 84, kTextOff)) << "between the program header and the image";

  EXPECT_TRUE(std::equal(bin.begin(), bin.end(), e.begin() + kTextOff)) << ".text must be loader.bin unchanged";
  EXPECT_TRUE(all_zero(e, kTextOff + L.s, L.symoff)) << "padding after the image";

  // name value size info other shndx
  using Sym = std::array<uint32_t, 6>;
  // Info packs the binding in the high four bits and the type in the low four: 0x03 is a local
  // section symbol, 0x10 a global one without type. Section 0xFFF1 means absolute, as the size is
  // a number and not an address. The end symbol lies one past the last image byte.
  const std::array<Sym, 6> syms = {{
      {0, 0, 0, 0, 0, 0},
      {0, kLoad, 0, 0x03, 0, 1},
      {1, kLoad, 0, 0x10, 0, 1},
      {9, L.s, 0, 0x10, 0, 0xFFF1},
      {33, kLoad, 0, 0x10, 0, 1},
      {58, kLoad + L.s, 0, 0x10, 0, 1},
  }};
  for (int i = 0; i < 6; i++) {
    size_t o = L.symoff + 16 * i;
    Sym got = {be32(e, o), be32(e, o + 4), be32(e, o + 8), e.at(o + 12), e.at(o + 13), be16(e, o + 14)};
    EXPECT_EQ(got, syms[i]) << "symbol " << i << " (name value size info other shndx)";
  }
  EXPECT_EQ(std::string(e.begin() + L.stroff, e.begin() + L.stroff + 81), kStrtab);
  EXPECT_EQ(std::string(e.begin() + L.shstroff, e.begin() + L.shstroff + 33), kShstrtab);
  EXPECT_TRUE(all_zero(e, L.shstroff + 33, L.shoff)) << "padding before the section headers";

  // name type flags addr offset size link info align entsize
  using Sh = std::array<uint32_t, 10>;
  // .symtab links to section 3, its string table, and its info 2 is the index of the first global
  // symbol, so the two local symbols must come first. Flags 6 on .text are alloc and execute.
  const std::array<Sh, 5> shs = {{
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {27, 1, 6, kLoad, kTextOff, L.s, 0, 0, 1, 0},
      {1, 2, 0, 0, L.symoff, 96, 3, 2, 4, 16},
      {9, 3, 0, 0, L.stroff, 81, 0, 0, 1, 0},
      {17, 3, 0, 0, L.shstroff, 33, 0, 0, 1, 0},
  }};
  for (int i = 0; i < 5; i++) {
    Sh got;
    for (int f = 0; f < 10; f++) got[f] = be32(e, L.shoff + 40 * i + 4 * f);
    EXPECT_EQ(got, shs[i]) << "section " << i << " (name type flags addr offset size link info align entsize)";
  }
}

// Checks the same form through readelf, whose field names confirm that the raw numbers in
// check_elf_bytes mean what they should.
void check_elf_readelf(const std::string& path, uint32_t s) {
  const ElfLayout L(s);
  ReadElf r = readelf(path);
  EXPECT_EQ(r.err, "") << "readelf must find nothing to complain about";
  const std::map<std::string, std::string> header = {
      {"Magic", "7f 45 4c 46 01 02 01 00 00 00 00 00 00 00 00 00"},
      {"Class", "ELF32"},
      {"Data", "2's complement, big endian"},
      {"Version", "1 (current)"},
      {"Version #2", "0x1"},
      {"OS/ABI", "UNIX - System V"},
      {"ABI Version", "0"},
      {"Type", "EXEC (Executable file)"},
      {"Machine", "MIPS R3000"},
      {"Entry point address", "0x80060000"},
      {"Start of program headers", "52 (bytes into file)"},
      {"Start of section headers", std::to_string(L.shoff) + " (bytes into file)"},
      {"Flags", "0x0"},
      {"Size of this header", "52 (bytes)"},
      {"Size of program headers", "32 (bytes)"},
      {"Number of program headers", "1"},
      {"Size of section headers", "40 (bytes)"},
      {"Number of section headers", "5"},
      {"Section header string table index", "4"},
  };
  // r.header[k] creates an empty entry for a key readelf did not print, so a missing line fails as
  // a mismatch with an empty string.
  for (auto& [k, v] : header) EXPECT_EQ(r.header[k], v) << "ELF header: " << k;

  ASSERT_EQ(r.loads.size(), 1u);
  const auto& l = r.loads[0];
  EXPECT_EQ(l.type, "LOAD");
  EXPECT_EQ(l.off, kTextOff);
  EXPECT_EQ(l.vaddr, kLoad);
  EXPECT_EQ(l.paddr, kLoad);
  EXPECT_EQ(l.filesz, s);
  EXPECT_EQ(l.memsz, s);
  EXPECT_EQ(l.flags, "R E");
  EXPECT_EQ(l.align, 0x1000u);

  struct Sec {
    std::string name, type, flags;
    uint32_t addr, off, size, es, lk, inf, al;
  };
  const std::vector<Sec> secs = {
      {"", "NULL", "", 0, 0, 0, 0, 0, 0, 0},
      {".text", "PROGBITS", "AX", kLoad, kTextOff, s, 0, 0, 0, 1},
      {".symtab", "SYMTAB", "", 0, L.symoff, 96, 16, 3, 2, 4},
      {".strtab", "STRTAB", "", 0, L.stroff, 81, 0, 0, 0, 1},
      {".shstrtab", "STRTAB", "", 0, L.shstroff, 33, 0, 0, 0, 1},
  };
  // The counts must agree before the loop indexes both lists with the same i.
  ASSERT_EQ(r.sections.size(), secs.size());
  for (size_t i = 0; i < secs.size(); i++) {
    const auto& g = r.sections[i];
    const auto& w = secs[i];
    SCOPED_TRACE("section [" + std::to_string(i) + "] " + w.name);
    EXPECT_EQ(g.nr, int(i));
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.type, w.type);
    EXPECT_EQ(g.flags, w.flags);
    EXPECT_EQ(g.addr, w.addr);
    EXPECT_EQ(g.off, w.off);
    EXPECT_EQ(g.size, w.size);
    EXPECT_EQ(g.es, w.es);
    EXPECT_EQ(g.lk, w.lk);
    EXPECT_EQ(g.inf, w.inf);
    EXPECT_EQ(g.al, w.al);
  }

  struct S {
    uint32_t value;
    std::string type, bind, ndx, name;
  };
  const std::vector<S> syms = {
      {0, "NOTYPE", "LOCAL", "UND", ""},
      {kLoad, "SECTION", "LOCAL", "1", ""},  // readelf shows the section's name here
      {kLoad, "NOTYPE", "GLOBAL", "1", "startup"},
      {s, "NOTYPE", "GLOBAL", "ABS", "_binary_loader_bin_size"},
      {kLoad, "NOTYPE", "GLOBAL", "1", "_binary_loader_bin_start"},
      {kLoad + s, "NOTYPE", "GLOBAL", "1", "_binary_loader_bin_end"},
  };
  ASSERT_EQ(r.symbols.size(), syms.size());
  for (size_t i = 0; i < syms.size(); i++) {
    const auto& g = r.symbols[i];
    SCOPED_TRACE("symbol " + std::to_string(i));
    EXPECT_EQ(g.num, int(i));
    EXPECT_EQ(g.value, syms[i].value);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(g.type, syms[i].type);
    EXPECT_EQ(g.bind, syms[i].bind);
    EXPECT_EQ(g.vis, "DEFAULT");
    EXPECT_EQ(g.ndx, syms[i].ndx);
    // Symbol 1 has name offset 0 in the file, so whatever readelf prints for it is not compared.
    if (syms[i].type != "SECTION") {
      EXPECT_EQ(g.name, syms[i].name);
    }
  }
}

// The link layout around the payload, and the notice as the loader will find it.
void check_layout(const Image& im, const std::string& notice) {
  const uint32_t s = uint32_t(im.bin.size());
  const uint32_t pstart = im.sym("payload_start"), pend = im.sym("payload_end");
  // An address below kLink would make the unsigned subtraction wrap to a huge offset.
  ASSERT_GE(pstart, kLink);
  const uint32_t poff = pstart - kLink;
  EXPECT_EQ(pstart % 4, 0u) << "the payload starts word-aligned";
  EXPECT_EQ(pend, kLink + s) << "the payload is the last thing in the image";
  // std::equal gets no end for loader.bin, so the lengths must match before the bytes are
  // compared.
  ASSERT_EQ(poff + im.lzma.size(), s) << "payload.lzma fills the image from payload_start to its end";
  EXPECT_TRUE(std::equal(im.lzma.begin(), im.lzma.end(), im.bin.begin() + poff)) << "payload bytes";

  const uint32_t bss_start = im.sym("bss_start"), bss_end = im.sym("bss_end");
  // A payload ending at 0x81802020 has bss_start right there; one ending at 0x81802021 has it at
  // 0x81802040.
  EXPECT_EQ(bss_start, align(pend, 32));
  EXPECT_EQ(bss_end, bss_start + 32);
  EXPECT_EQ(im.sym("stack_top"), bss_end + 0x2000);

  const uint32_t rodata_end = im.sym("rodata_end");
  ASSERT_LE(rodata_end, pstart);
  EXPECT_LE(pstart - rodata_end, 3u) << "only alignment padding before the payload";
  EXPECT_TRUE(all_zero(im.bin, rodata_end - kLink, poff)) << "the padding is zero";

  // Every byte of the notice, escaped on the way through the assembler, comes out as given.
  const uint32_t n = im.sym("boot_notice") - kLink;
  // The 2 stands for the line feed and the NUL that follow the notice in the image.
  ASSERT_LE(n + notice.size() + 2, im.bin.size());
  EXPECT_EQ(std::string(im.bin.begin() + n, im.bin.begin() + n + notice.size() + 2), notice + "\n" + '\0');
  // The notice is the last read-only data: at most its own word padding follows it.
  EXPECT_LE(n + notice.size() + 2, rodata_end - kLink);
  // The end may be exact or padded to a word: with n = 0x100 and a 3-byte notice, anything from
  // 0x105 to 0x108 passes.
  EXPECT_LE(rodata_end - kLink, align(n + uint32_t(notice.size()) + 2, 4));
}

void check_image(const Image& im, const std::string& notice) {
  EXPECT_EQ(list_dir(im.build.dir), (std::vector<std::string>{"loader.bin", "loader.elf", "loader.linked.elf",
                                                              "loader.map", "payload.lzma"}))
      << "the outputs and nothing else (no work folder left)";
  EXPECT_EQ(im.build.err, "") << "a good build is quiet";
  {
    // The block ends the trace label together with its check. A failed ASSERT leaves only the
    // helper it is in, so the checks after it still run.
    SCOPED_TRACE("raw bytes of loader.elf");
    check_elf_bytes(im.elf, im.bin);
  }
  {
    SCOPED_TRACE("readelf of loader.elf");
    check_elf_readelf(im.build.dir + "/loader.elf", uint32_t(im.bin.size()));
  }
  {
    SCOPED_TRACE("link layout");
    check_layout(im, notice);
  }
}

// ---------------------------------------------------------------------------

TEST(ImageForm, KernelsAndNoticesOfManySizes) {
  const std::string k_one = write_temp_file({0x42});
  const std::string k_mid = write_temp_file(test_data::kernel_like(200'003));
  const std::string k_sample = SAMPLE_KERNEL_BIN;
  const std::string l255(255, 'n');
  struct Case {
    std::string kernel, notice;
  };
  const std::vector<Case> cases = {
      {k_sample, "Sample kernel image for the emulator bench"},
      {k_one, ""},
      {k_one, "a"},
      {k_mid, "ab"},
      {k_mid, "abc"},
      {k_mid, "quotes \" and \\ backslashes \\\" and \t tab, $HOME `x` #, UTF-8 \xc3\xa9"},
      {k_mid, l255},
  };
  std::set<uint32_t> rodata_residues;  // read-only data ending on and off a multiple of 4
  for (auto& c : cases) {
    SCOPED_TRACE("kernel " + c.kernel + ", notice of " + std::to_string(c.notice.size()) + " chars");
    auto im = build({.kernel_path = c.kernel, .notice = c.notice});
    if (!im) continue;
    check_image(*im, c.notice);
    // Packs the kernel a second time, so this holds only while lzpack gives the same bytes for the
    // same input.
    EXPECT_EQ(im->lzma, lzpack(read_file(c.kernel))) << "the payload is lzpack's stream of the kernel";
    rodata_residues.insert(im->sym("rodata_end") % 4);
  }
  // Lengths 0 to 3 plus the two closing bytes give four consecutive ends. Padding counted into
  // rodata_end would leave residue 0 alone.
  EXPECT_EQ(rodata_residues, (std::set<uint32_t>{0, 1, 2, 3}))
      << "notices of consecutive lengths end the read-only data at every offset within a word";
}

// Image sizes on and one past a multiple of 32 (where bss_start rounding differs).
TEST(ImageForm, ImageSizeOnAndPastMultipleOf32) {
  // Streams whose length is 0 and 1 modulo 4, from kernels of nearby sizes.
  std::map<uint32_t, Bytes> by_residue;
  // The payload starts on a word, so the image size modulo 4 is the stream length modulo 4. A size
  // of 0 past a multiple of 32 thus needs residue 0, and 1 past needs residue 1. The first stream
  // found for each is kept.
  for (size_t n = 5000; by_residue.size() < 2 && n < 5200; n++) {
    Bytes s = lzpack(test_data::kernel_like(n, 7));
    if (s.size() % 4 <= 1) by_residue.emplace(uint32_t(s.size() % 4), s);
  }
  ASSERT_EQ(by_residue.size(), 2u);

  // The notice is the last read-only data, so a notice of L bytes puts the
  // payload at align4(boot_notice + L + 2).
  auto probe = build({.payload_path = write_temp_file(by_residue[0], ".lzma"), .notice = ""});
  ASSERT_TRUE(probe);
  const uint32_t notice_off = probe->sym("boot_notice") - kLink;

  for (auto& [residue, stream] : by_residue) {
    // Finds the shortest notice that gives the wanted size. With notice_off 4096 and a 101-byte
    // stream, 23 bytes end at 4121, the payload starts at 4124 and the image is 4225 bytes, 1 past
    // 4224. The start moves a word for every four bytes, so 32 lengths reach all eight word
    // positions.
    uint32_t len = 0;
    while (len < 64 && (align(notice_off + len + 2, 4) + stream.size()) % 32 != residue) len++;
    ASSERT_LT(len, 64u);
    const std::string notice(len, 'x');
    SCOPED_TRACE("image size " + std::to_string(residue) + " past a multiple of 32, notice of " +
                 std::to_string(len));
    auto im = build({.payload_path = write_temp_file(stream, ".lzma"), .notice = notice});
    ASSERT_TRUE(im);
    ASSERT_EQ(im->bin.size() % 32, residue) << "setup: the notice should have moved the payload there";
    EXPECT_EQ(im->lzma, stream) << "a ready stream goes in unchanged";
    check_image(*im, notice);
  }
}

// The largest image is accepted whole, one byte more is refused.
TEST(ImageForm, LargestImage) {
  // The notice must be the same in all three builds, since its length decides where the payload
  // starts.
  auto probe = build({.payload_path = write_temp_file(stream_header(0x6D, 16, 64), ".lzma"), .notice = "big"});
  ASSERT_TRUE(probe);
  const uint32_t poff = probe->sym("payload_start") - kLink;

  // The header takes 13 bytes, so poff + 13 + tail comes to exactly kLimit. The stated size stays
  // at 16 to keep the stated-size limit out of the test.
  auto at_limit = build({.payload_path = write_temp_file(stream_header(0x6D, 16, kLimit - poff - 13), ".lzma"),
                         .notice = "big"});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->bin.size(), kLimit);
  check_image(*at_limit, "big");

  // One tail byte more than above makes the image kLimit + 1 bytes.
  BuildResult over = build_image(
      {.payload_path = write_temp_file(stream_header(0x6D, 16, kLimit - poff - 12), ".lzma"), .notice = "big"});
  EXPECT_NE(over.status, 0);
  EXPECT_NE(over.err.find("0x017A0000"), std::string::npos) << over.err;
  EXPECT_TRUE(list_dir(over.dir).empty());
}

// With --allow-bad-header only the length check stays: the loader must get to see these.
TEST(Lenient, BadHeadersGoIntoTheImage) {
  // 225 is the first properties byte out of range, as 9 * 5 * 5 combinations end at 224. The third
  // stream is a bare header, the shortest length accepted.
  const std::vector<Bytes> streams = {stream_header(225, 100, 20), stream_header(0xFF, 0, 3),
                                      stream_header(0x6D, kLimit + 1ull, 0), stream_header(0x6D, ~0ull, 20)};
  for (auto& s : streams) {
    SCOPED_TRACE("props " + std::to_string(s[0]) + ", " + std::to_string(s.size()) + " bytes");
    auto im = build({.payload_path = write_temp_file(s, ".lzma"), .allow_bad_header = true});
    if (!im) continue;
    EXPECT_EQ(im->lzma, s);
    // No notice is set above, so this text has to match the default in ImageOptions.
    check_image(*im, "Test notice");
  }
}

TEST(Notice, LongestLineAccepted) {
  // With its line feed this notice comes to 256 characters.
  auto im = build({.kernel_path = write_temp_file({1, 2, 3}), .notice = std::string(255, 'n')});
  ASSERT_TRUE(im);
  check_layout(*im, std::string(255, 'n'));
}

}  // namespace
