// The boot image as mkimage builds it: the ELF delivery form field by field
// (read back both with readelf and as raw bytes), the link layout around the
// payload, every build-time refusal, and lzpack's streams.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/test_data.h"

namespace {

using image_builder::CommandResult;
using image_builder::list_dir;
using image_builder::make_temp_dir;
using image_builder::read_bytes;
using image_builder::run_command;
using Bytes = std::vector<uint8_t>;

// Where the ELF form places the image: the entry point, the segment, .text and the startup symbol
// all have to carry this address.
constexpr uint32_t kLoad = 0x80060000;
// The loader is linked here and not at kLoad, so symbols of loader.linked.elf turn into offsets in
// loader.bin by subtracting this value.
constexpr uint32_t kLink = 0x81800000;
// Equal to kLink - kLoad: an image of this size delivered at kLoad ends exactly where the linked
// addresses begin. In decimal it is 24772608, the number the refusal messages must quote.
constexpr uint32_t kLimit = 0x017A0000;
constexpr uint32_t kTextOff = 0x1000;
// Prefix put straight in front of the tool name, so it has to include any path and the closing
// dash.
const std::string kCross = CROSS_COMPILE;

// Integer division drops the remainder after a - 1 has been added, so exact multiples stay put: 64
// to 32 gives 64, 65 gives 96. a must not be zero, and the sum must fit in 32 bits.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
// Most significant byte first, whatever the host's byte order. at() throws past the end, which
// fails the test.
uint16_t be16(const Bytes& b, size_t o) { return uint16_t(b.at(o) << 8 | b.at(o + 1)); }
uint32_t be32(const Bytes& b, size_t o) { return uint32_t(be16(b, o)) << 16 | be16(b, o + 2); }

// A stream header (13 bytes) with the given properties byte and stated size, then `tail` bytes.
Bytes stream_header(uint8_t props, uint64_t size, size_t tail = 0) {
  // The four bytes after props are the dictionary size, low byte first: 0x00800000, or 8 MiB.
  Bytes s = {props, 0x00, 0x00, 0x80, 0x00};
  // The size also goes low byte first over eight bytes, so 16 becomes 10 00 00 00 00 00 00 00 and
  // ~0ull becomes eight FF bytes.
  for (int i = 0; i < 8; i++) s.push_back(uint8_t(size >> (8 * i)));
  // The tail is filler and not compressed data, so these streams suit header and length checks but
  // not decoding.
  s.resize(s.size() + tail, 0x5A);
  return s;
}

// --- readelf, parsed ---
struct ReadElf {
  // A key that readelf prints twice is stored the second time with " #2" added.
  std::map<std::string, std::string> header;  // "Entry point address" -> "0x80060000"
  struct Section {
    int nr;
    std::string name, type, flags;
    uint32_t addr, off, size, es, lk, inf, al;
  };
  std::vector<Section> sections;
  struct Load {
    std::string type, flags;
    uint32_t off, vaddr, paddr, filesz, memsz, align;
  };
  std::vector<Load> loads;
  struct Symbol {
    int num;
    uint32_t value, size;
    std::string type, bind, vis, ndx, name;
  };
  std::vector<Symbol> symbols;
  // Kept even when readelf succeeds, because check_elf_readelf takes a warning on stderr as a
  // failure.
  std::string err;
};

// Strips spaces only, not tabs. A blank or empty string has no first non-space, and the test for
// npos turns it into an empty result before b is used.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
// Splits at any run of white space, so the padding between columns gives no empty tokens and a
// blank line gives an empty list.
std::vector<std::string> tokens(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  return t;
}
// Base 16 takes the digits with or without 0x, which matters because readelf writes section
// addresses bare and program header addresses with the prefix. Text that is not hex throws.
uint32_t hexval(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Reads readelf's report line by line. A heading selects the part that the following lines belong
// to, and each part has its own way of telling data rows from column titles. A failed run is
// reported, but whatever was printed is still parsed.
ReadElf readelf(const std::string& path) {
  // -W keeps each section and segment on one line, which the row parsing below depends on.
  CommandResult c = run_command({kCross + "readelf", "-h", "-l", "-S", "-s", "-W", path});
  ReadElf r;
  r.err = c.err;
  if (c.status != 0) ADD_FAILURE() << "readelf failed on " << path << ": " << c.err;
  std::istringstream in(c.out);
  enum { None, Header, Sections, Program, Symbols } part = None;
  size_t name_col = 0, type_col = 0, addr_col = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ELF Header:")) { part = Header; continue; }
    if (line.starts_with("Section Headers:")) { part = Sections; continue; }
    if (line.starts_with("Program Headers:")) { part = Program; continue; }
    if (line.starts_with("Symbol table")) { part = Symbols; continue; }
    // These lines close a table, so that the legend and the segment mapping after them are not
    // taken for rows.
    if (line.starts_with("Key to Flags") || line.starts_with(" Section to Segment")) { part = None; continue; }
    if (part == Header) {
      // Splits at the first colon, so a value may contain colons of its own. Lines without one are
      // ignored.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim(line.substr(0, colon));
      if (r.header.count(key)) key += " #2";  // "Version": the ident byte, then e_version
      r.header[key] = trim(line.substr(colon + 1));
    } else if (part == Sections) {
      // The title row gives the columns where names, types and addresses start. Names and types
      // are cut out by position, because the null section has an empty name and splitting at
      // blanks would shift its fields.
      if (line.find("[Nr]") != std::string::npos) {
        name_col = line.find("Name"), type_col = line.find("Type"), addr_col = line.find("Addr");
        continue;
      }
      size_t rb = line.find(']');
      // addr_col is still 0 until the title row has been seen, and no row can be cut up before
      // then.
      if (line.find('[') == std::string::npos || rb == std::string::npos || addr_col == 0) continue;
      ReadElf::Section s;
      // stoi skips the blank in "[ 1]" and stops at the closing bracket, so the text after it does
      // no harm.
      s.nr = std::stoi(line.substr(line.find('[') + 1, rb));
      s.name = trim(line.substr(name_col, type_col - name_col));
      s.type = trim(line.substr(type_col, addr_col - type_col));
      auto t = tokens(line.substr(addr_col));  // Addr Off Size ES [Flg] Lk Inf Al
      // The flags column is blank for sections without flags, so a row has 7 tokens without it and
      // 8 with it. Another count is reported instead of being stored with shifted fields.
      if (t.size() != 7 && t.size() != 8) {
        ADD_FAILURE() << "unexpected section line: " << line;
        continue;
      }
      // The entry size is hex like the offsets: the symbol table's "10" is 16.
      s.addr = hexval(t[0]), s.off = hexval(t[1]), s.size = hexval(t[2]), s.es = hexval(t[3]);
      size_t k = 4;
      // k moves on only when there are flags. For .text the tokens are address, offset, size, 00,
      // AX, 0, 0, 1, so the link is t[5]; for .symtab there is no flag token and the link is t[4].
      if (t.size() == 8) s.flags = t[k++];
      s.lk = std::stoul(t[k]), s.inf = std::stoul(t[k + 1]), s.al = std::stoul(t[k + 2]);
      r.sections.push_back(s);
    } else if (part == Program) {
      auto t = tokens(line);
      // Offsets start with 0x in real rows only. This drops the title row and the introductory
      // lines printed under the same heading.
      if (t.size() >= 8 && t[1].starts_with("0x")) {
        ReadElf::Load l;
        l.type = t[0];
        l.off = hexval(t[1]), l.vaddr = hexval(t[2]), l.paddr = hexval(t[3]);
        l.filesz = hexval(t[4]), l.memsz = hexval(t[5]), l.align = hexval(t.back());
        // Flags may contain blanks, so "R E" arrives as two tokens. All tokens between the memory
        // size at 5 and the alignment at the end are joined again with single spaces.
        for (size_t i = 6; i + 1 < t.size(); i++) l.flags += (l.flags.empty() ? "" : " ") + t[i];
        r.loads.push_back(l);
      }
    } else if (part == Symbols) {
      auto t = tokens(line);
      // Rows start with a number and a colon. The title "Num:" ends in a colon too and needs its
      // own exclusion. The length test comes first so that t[0] exists.
      if (t.size() >= 7 && t[0].back() == ':' && t[0] != "Num:") {
        ReadElf::Symbol s;
        s.num = std::stoi(t[0]);
        // Values are hex, while sizes are read as decimal.
        s.value = hexval(t[1]), s.size = std::stoul(t[2]);
        s.type = t[3], s.bind = t[4], s.vis = t[5], s.ndx = t[6];
        // The null symbol has no name and so only 7 tokens.
        s.name = t.size() > 7 ? t[7] : "";
        r.symbols.push_back(s);
      }
    }
  }
  return r;
}

// --- one built image, read back ---
struct Image {
  BuildResult build;
  Bytes bin, elf, lzma;
  std::map<std::string, uint32_t> link_syms;  // from loader.linked.elf
  // Reports a missing symbol without stopping, since a function that returns a value cannot use
  // ASSERT. The 0 it gives back lies below kLink, so check_layout's first assertion catches it for
  // payload_start.
  uint32_t sym(const std::string& name) const {
    auto it = link_syms.find(name);
    if (it == link_syms.end()) {
      ADD_FAILURE() << "loader.linked.elf has no symbol " << name;
      return 0;
    }
    return it->second;
  }
};

// Callers check the optional: inside a loop they go on to the next case, elsewhere they assert.
// Refusals are tested through build_image, as a failed build counts as a test failure here.
std::optional<Image> build(const ImageOptions& o) {
  Image im;
  im.build = build_image(o);
  if (im.build.status != 0) {
    ADD_FAILURE() << "mkimage failed (" << im.build.status << "): " << im.build.err;
    return std::nullopt;
  }
  // All outputs are read at once, so the checks work on bytes in memory and need the folder only
  // for readelf and the listing.
  im.bin = read_bytes(im.build.dir + "/loader.bin");
  im.elf = read_bytes(im.build.dir + "/loader.elf");
  im.lzma = read_bytes(im.build.dir + "/payload.lzma");
  // Nameless symbols cannot be looked up and are left out.
  for (auto& s : readelf(im.build.dir + "/loader.linked.elf").symbols)
    if (!s.name.empty()) im.link_syms[s.name] = s.value;
  return im;
}

// What the ELF form must hold for an image of S bytes.
struct ElfLayout {
  // Each offset is computed from the one declared before it, so reordering the members would use
  // values not yet set. With s = 6: 0x1006 rounds to symoff 0x1008, then stroff 0x1068, shstroff
  // 0x10B9, 0x10DA rounds to shoff 0x10DC, and file_size is 0x11A4. Sizes 5 to 8 share this
  // layout.
  uint32_t s, symoff, stroff, shstroff, shoff, file_size;
  explicit ElfLayout(uint32_t size)
      : s(size),
        symoff(align(kTextOff + size, 4)),
        stroff(symoff + 96),
        shstroff(stroff + 81),
        shoff(align(shstroff + 33, 4)),
        file_size(shoff + 5 * 40) {}
};

// 81 counts the leading NUL and the one after each name. Adding or renaming a symbol changes this
// length, the 81 in ElfLayout and the section tables, and the name offsets 1, 9, 33 and 58.
const std::string kStrtab("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
// The order of the names is not that of the sections: .text comes last here, at offset 27, but is
// section 1.
const std::string kShstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);

// to is exclusive, and from equal to to passes, as when the image size is a multiple of 4 and
// needs no padding.
bool all_zero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (b.at(i) != 0) return false;
  return true;
}

// Expects one exact file for a given loader.bin, gaps included. Values are compared as plain
// numbers so that a failure shows what the file holds, while check_elf_readelf covers their
// meaning.
void check_elf_bytes(const Bytes& e, const Bytes& bin) {
  const ElfLayout L(uint32_t(bin.size()));
  // Later lines build strings and compare ranges from unchecked iterators, so a file of the wrong
  // size must stop the function here.
  ASSERT_EQ(e.size(), L.file_size) << "the section header table must end the file";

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
  // The program header directly follows the 52-byte ELF header and is eight words long.
  for (int i = 0; i < 8; i++) ph[i] = be32(e, 52 + 4 * i);
  EXPECT_EQ(ph, (std::array<uint32_t, 8>{1, kTextOff, kLoad, kLoad, L.s, L.s, 5, 0x1000}))
      << "type offset vaddr paddr filesz memsz flags align";
  // 84 is 52 + 32, the end of the one program header.
  EXPECT_TRUE(all_zero(e, 84, kTextOff)) << "between the program header and the image";

  EXPECT_TRUE(std::equal(bin.begin(), bin.end(), e.begin() + kTextOff)) << ".text must be loader.bin unchanged";
  EXPECT_TRUE(all_zero(e, kTextOff + L.s, L.symoff)) << "padding after the image";

  // name value size info other shndx
  using Sym = std::array<uint32_t, 6>;
  // Names are offsets into kStrtab. The size symbol holds L.s itself under the absolute index
  // 0xFFF1, while the start and end symbols are addresses in section 1, so end - start must equal
  // size.
  const std::array<Sym, 6> syms = {{
      {0, 0, 0, 0, 0, 0},
      {0, kLoad, 0, 0x03, 0, 1},
      {1, kLoad, 0, 0x10, 0, 1},
      {9, L.s, 0, 0x10, 0, 0xFFF1},
      {33, kLoad, 0, 0x10, 0, 1},
      {58, kLoad + L.s, 0, 0x10, 0, 1},
  }};
  for (int i = 0; i < 6; i++) {
    // An entry is 16 bytes: three words, two single bytes, then a halfword.
    size_t o = L.symoff + 16 * i;
    Sym got = {be32(e, o), be32(e, o + 4), be32(e, o + 8), e.at(o + 12), e.at(o + 13), be16(e, o + 14)};
    EXPECT_EQ(got, syms[i]) << "symbol " << i << " (name value size info other shndx)";
  }
  EXPECT_EQ(std::string(e.begin() + L.stroff, e.begin() + L.stroff + 81), kStrtab);
  EXPECT_EQ(std::string(e.begin() + L.shstroff, e.begin() + L.shstroff + 33), kShstrtab);
  EXPECT_TRUE(all_zero(e, L.shstroff + 33, L.shoff)) << "padding before the section headers";

  // name type flags addr offset size link info align entsize
  using Sh = std::array<uint32_t, 10>;
  // Names are offsets into kShstrtab. In the .symtab row, link 3 names .strtab as its strings and
  // info 2 counts the local symbols in front of the first global one.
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

// Takes the image size and not the image, since all that varies between good files here is what
// follows from that size.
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
  // Looking up a key that is absent inserts an empty value, so the comparison fails with the key's
  // name instead of being skipped.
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
  // A missing or extra section stops here, before the loop indexes past either list.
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
    // The expected name is empty for the section symbol, but readelf may print the section's name,
    // so only the other names are compared.
    if (syms[i].type != "SECTION") EXPECT_EQ(g.name, syms[i].name);
  }
}

// The link layout around the payload, and the notice as the loader will find it.
void check_layout(const Image& im, const std::string& notice) {
  const uint32_t s = uint32_t(im.bin.size());
  const uint32_t pstart = im.sym("payload_start"), pend = im.sym("payload_end");
  // Also stops a missing symbol, whose 0 would wrap in the next line.
  ASSERT_GE(pstart, kLink);
  const uint32_t poff = pstart - kLink;
  EXPECT_EQ(pstart % 4, 0u) << "the payload starts word-aligned";
  EXPECT_EQ(pend, kLink + s) << "the payload is the last thing in the image";
  // Ties three lengths together and so bounds the comparison that follows, which is given no end
  // for loader.bin.
  ASSERT_EQ(poff + im.lzma.size(), s) << "payload.lzma fills the image from payload_start to its end";
  EXPECT_TRUE(std::equal(im.lzma.begin(), im.lzma.end(), im.bin.begin() + poff)) << "payload bytes";

  const uint32_t bss_start = im.sym("bss_start"), bss_end = im.sym("bss_end");
  // kLink is a multiple of 32, so the gap after the payload depends on the image size alone: none
  // at 0x2020 bytes, 31 bytes at 0x2021.
  EXPECT_EQ(bss_start, align(pend, 32));
  EXPECT_EQ(bss_end, bss_start + 32);
  EXPECT_EQ(im.sym("stack_top"), bss_end + 0x2000);

  const uint32_t rodata_end = im.sym("rodata_end");
  // Must hold before the next subtraction, which is unsigned and would wrap.
  ASSERT_LE(rodata_end, pstart);
  EXPECT_LE(pstart - rodata_end, 3u) << "only alignment padding before the payload";
  EXPECT_TRUE(all_zero(im.bin, rodata_end - kLink, poff)) << "the padding is zero";

  // Every byte of the notice, escaped on the way through the assembler, comes out as given.
  const uint32_t n = im.sym("boot_notice") - kLink;
  // The notice is followed by a line feed and a NUL, so an empty notice still takes 2 bytes.
  ASSERT_LE(n + notice.size() + 2, im.bin.size());
  // Appending '\0' as a char keeps it in the expected string; as a literal it would count as an
  // empty string.
  EXPECT_EQ(std::string(im.bin.begin() + n, im.bin.begin() + n + notice.size() + 2), notice + "\n" + '\0');
  // The notice is the last read-only data: at most its own word padding follows it.
  EXPECT_LE(n + notice.size() + 2, rodata_end - kLink);
  // Allows the linker's end symbol to fall before or after the word padding: a 2-byte notice at
  // offset 0x101 ends at 0x105, and up to 0x108 is accepted.
  EXPECT_LE(rodata_end - kLink, align(n + uint32_t(notice.size()) + 2, 4));
}

void check_image(const Image& im, const std::string& notice) {
  // Compared as an ordered list, so the names stand here in the order list_dir returns them.
  EXPECT_EQ(list_dir(im.build.dir), (std::vector<std::string>{"loader.bin", "loader.elf", "loader.linked.elf",
                                                              "loader.map", "payload.lzma"}))
      << "the outputs and nothing else (no work folder left)";
  EXPECT_EQ(im.build.err, "") << "a good build is quiet";
  {
    // Each check has its own block so that its label is gone before the next one starts.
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
  // The first four short notices have lengths 0 to 3 for the residue check at the end. The quoted
  // one holds characters that an assembler, a shell or a make file would treat specially, and the
  // last has the greatest length accepted.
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
    // The failure is already recorded by build, so the other cases still get their turn.
    if (!im) continue;
    check_image(*im, c.notice);
    EXPECT_EQ(im->lzma, lzma_alone(read_bytes(c.kernel))) << "the payload is lzpack's stream of the kernel";
    rodata_residues.insert(im->sym("rodata_end") % 4);
  }
  // Holds only if rodata_end marks the exact end of the notice; a value rounded to a word would
  // give 0 each time. A build that failed above can leave a residue out as well.
  EXPECT_EQ(rodata_residues, (std::set<uint32_t>{0, 1, 2, 3}))
      << "notices of consecutive lengths end the read-only data at every offset within a word";
}

// Image sizes on and one past a multiple of 32 (where bss_start rounding differs).
TEST(ImageForm, ImageSizeOnAndPastMultipleOf32) {
  // Streams whose length is 0 and 1 modulo 4, from kernels of nearby sizes.
  std::map<uint32_t, Bytes> by_residue;
  // Since the payload is word-aligned, the notice can shift the image size only by multiples of 4.
  // The stream itself must therefore supply the 0 or 1 left over modulo 4. emplace keeps the first
  // stream of each kind.
  for (size_t n = 5000; by_residue.size() < 2 && n < 5200; n++) {
    Bytes s = lzma_alone(test_data::kernel_like(n, 7));
    if (s.size() % 4 <= 1) by_residue.emplace(uint32_t(s.size() % 4), s);
  }
  // Guarantees that both keys exist, as by_residue[0] below would otherwise quietly insert an
  // empty stream.
  ASSERT_EQ(by_residue.size(), 2u);

  // The notice is the last read-only data, so a notice of L bytes puts the
  // payload at align4(boot_notice + L + 2).
  auto probe = build({.payload_path = write_temp_file(by_residue[0], ".lzma"), .notice = ""});
  ASSERT_TRUE(probe);
  // Measured with an empty notice and reused for longer ones, which works because growing the
  // notice moves only what comes after it.
  const uint32_t notice_off = probe->sym("boot_notice") - kLink;

  for (auto& [residue, stream] : by_residue) {
    // Tries lengths upward. At notice_off 4096 with a 100-byte stream, 27 bytes end at 4125, the
    // payload starts at 4128 and the size is 4228, 4 past a multiple of 32; 23 bytes start it at
    // 4124 and give 4224, which fits residue 0. Positions repeat every 32 lengths, so 64 is ample.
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
  // Measures where the payload starts. That depends on the notice and not on the stream, so the
  // same "big" is used throughout.
  auto probe = build({.payload_path = write_temp_file(stream_header(0x6D, 16, 64), ".lzma"), .notice = "big"});
  ASSERT_TRUE(probe);
  const uint32_t poff = probe->sym("payload_start") - kLink;

  // The 13 header bytes are part of the payload: with poff 0x2000 the tail is 24764403 bytes, and
  // 8192 + 13 + 24764403 is kLimit.
  auto at_limit = build({.payload_path = write_temp_file(stream_header(0x6D, 16, kLimit - poff - 13), ".lzma"),
                         .notice = "big"});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->bin.size(), kLimit);
  check_image(*at_limit, "big");

  // The tail is one byte longer, and the stated size is still 16, so the image size is the only
  // thing that can be refused.
  BuildResult over = build_image(
      {.payload_path = write_temp_file(stream_header(0x6D, 16, kLimit - poff - 12), ".lzma"), .notice = "big"});
  EXPECT_NE(over.status, 0);
  EXPECT_NE(over.err.find("0x017A0000"), std::string::npos) << over.err;
  EXPECT_TRUE(list_dir(over.dir).empty());
}

// ---------------------------------------------------------------------------
// Refusals: each is one line on stderr naming the limit, and leaves nothing behind.

struct Refusal {
  std::string name;
  std::function<ImageOptions()> opts;  // made when the case runs: some inputs are 24 MB
  std::string says;                    // the line must contain this
};

// googletest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, OneLineAndNoOutputs) {
  const Refusal& c = GetParam();
  BuildResult r = build_image(c.opts());
  EXPECT_NE(r.status, 0);
  // Must come first: for an empty string find gives npos and size() - 1 wraps to the same value,
  // so the next line would pass.
  ASSERT_FALSE(r.err.empty());
  // The first line feed being the last character means there is just one, at the end.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
  EXPECT_TRUE(r.err.starts_with("mkimage: ")) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_TRUE(list_dir(r.dir).empty()) << "left behind in the out folder";
}

std::string payload(const Bytes& b) { return write_temp_file(b, ".lzma"); }
// Sets no notice, so the default in ImageOptions goes into the image.
ImageOptions lenient(const Bytes& b) { return {.payload_path = payload(b), .allow_bad_header = true}; }
// Returns a function that makes the bytes and the file when called. b is captured by value because
// the function outlives this call.
auto with_payload(std::function<Bytes()> b) {
  return [b] { return ImageOptions{.payload_path = payload(b())}; };
}
// Zeros will do, as the refusals tested with this look at the length only.
auto with_kernel(size_t n) {
  return [n] { return ImageOptions{.kernel_path = write_temp_file(Bytes(n, 0))}; };
}
// The three-byte kernel is valid, which leaves the notice as the only ground for refusal.
auto with_notice(const std::string& n) {
  return [n] { return ImageOptions{.kernel_path = write_temp_file({1, 2, 3}), .notice = n}; };
}
auto lenient_payload(std::function<Bytes()> b) {
  return [b] { return lenient(b()); };
}
// Matches the argument of with_payload and lenient_payload, so a large tail is not allocated while
// the cases are being listed.
auto header(uint8_t props, uint64_t size, size_t tail) {
  return [=] { return stream_header(props, size, tail); };
}

const std::string kLimitDec = std::to_string(kLimit);

// Most cases sit one step past a limit: 12 bytes for a 13-byte header, properties 225 where 224 is
// the highest, kLimit + 1 for the sizes. In ImageOverLimitRounded, 13 + (kLimit - 13) makes the
// stream alone fill the limit, so the loader in front pushes it over. Notice256 fails because its
// line feed would make 257. The names become test names and have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Build, Refused,
    testing::Values(
        Refusal{"KernelEmpty", with_kernel(0), kLimitDec},
        Refusal{"KernelOneOverLimit", with_kernel(kLimit + 1), kLimitDec},
        Refusal{"StreamOf12Bytes", with_payload([] { return Bytes(12, 0x5D); }), "at least 13"},
        Refusal{"StreamOf12BytesEvenLenient", lenient_payload([] { return Bytes(12, 0x5D); }), "at least 13"},
        Refusal{"Properties225", with_payload(header(225, 100, 20)), "below 225"},
        Refusal{"StatedSizeZero", with_payload(header(0x6D, 0, 20)), kLimitDec},
        Refusal{"StatedSizeOneOverLimit", with_payload(header(0x6D, kLimit + 1ull, 20)), kLimitDec},
        Refusal{"StatedSizeAllOnes", with_payload(header(0x6D, ~0ull, 20)), kLimitDec},
        Refusal{"ImageOverLimitRounded", with_payload(header(0x6D, 16, kLimit - 13)), "0x017A0000"},
        Refusal{"NoticeWithPercent", with_notice("100% done"), "'%'"},
        Refusal{"NoticeWithLineFeed", with_notice("two\nlines"), "line feed"},
        Refusal{"Notice256", with_notice(std::string(256, 'n')), "at most 256"},
        Refusal{"NoInput", [] { return ImageOptions{}; }, "--kernel"}),
    [](const testing::TestParamInfo<Refusal>& i) { return i.param.name; });

// With --allow-bad-header only the length check stays: the loader must get to see these.
TEST(Lenient, BadHeadersGoIntoTheImage) {
  // The 1ull makes the sum 64-bit like the parameter. The streams are 33, 16, 13 and 33 bytes
  // long, the third being a header and nothing more.
  const std::vector<Bytes> streams = {stream_header(225, 100, 20), stream_header(0xFF, 0, 3),
                                      stream_header(0x6D, kLimit + 1ull, 0), stream_header(0x6D, ~0ull, 20)};
  for (auto& s : streams) {
    SCOPED_TRACE("props " + std::to_string(s[0]) + ", " + std::to_string(s.size()) + " bytes");
    auto im = build(lenient(s));
    if (!im) continue;
    EXPECT_EQ(im->lzma, s);
    // lenient sets no notice, so this must match the default text in ImageOptions.
    check_image(*im, "Test notice");
  }
}

TEST(Notice, LongestLineAccepted) {
  // One character below the refused Notice256: 255 and the line feed make 256.
  auto im = build({.kernel_path = write_temp_file({1, 2, 3}), .notice = std::string(255, 'n')});
  ASSERT_TRUE(im);
  check_layout(*im, std::string(255, 'n'));
}

// A failed build takes the outputs of an earlier one with it; a good one replaces them.
TEST(Outputs, StaleOnesNeverSurvive) {
  // Kept in the order of list_dir, as the final listing is compared with it directly.
  const std::vector<std::string> names = {"loader.bin", "loader.elf", "loader.linked.elf", "loader.map",
                                          "payload.lzma"};
  auto dir = make_temp_dir("stale");
  // Fills the folder with fake outputs. The ASSERT returns from the lambda only, so a failure in
  // it does not end the test.
  auto plant = [&] {
    for (auto& n : names) {
      std::string p = dir.path + "/" + n;
      FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_TRUE(f);
      std::fputs("stale", f);
      std::fclose(f);
    }
  };
  const std::string kernel = write_temp_file(test_data::kernel_like(3000));
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // Each case fails for a different reason: the notice text, the kernel size, the stream length
  // and, with kLimit + 13 payload bytes, the image size. Old outputs have to go in all of them.
  const std::vector<Case> failing = {
      {"bad notice", {"--kernel", kernel, "--notice", "50%"}},
      {"empty kernel", {"--kernel", write_temp_file({}), "--notice", "x"}},
      {"short stream", {"--payload", payload(Bytes(5, 0)), "--notice", "x"}},
      {"image too large", {"--payload", payload(stream_header(0x6D, 16, kLimit)), "--notice", "x"}},
  };
  for (auto& c : failing) {
    SCOPED_TRACE(c.name);
    // Planted anew each time, because the run before is expected to have emptied the folder.
    plant();
    std::vector<std::string> argv = {MKIMAGE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--out", dir.path});
    CommandResult r = run_command(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(list_dir(dir.path).empty()) << r.err;
  }
  // Present again before the good build, so that finding all five names afterwards is not enough
  // and their contents are compared too.
  plant();
  CommandResult ok = run_command({MKIMAGE, "--kernel", kernel, "--notice", "x", "--out", dir.path});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(list_dir(dir.path), names);
  for (auto& n : names) EXPECT_NE(read_bytes(dir.path + "/" + n), Bytes({'s', 't', 'a', 'l', 'e'})) << n;
}

TEST(Outputs, MissingToolChainNamesThePackage) {
  auto dir = make_temp_dir("nocross");
  // env changes the variable for this one child process, so other tests keep the real tool chain.
  CommandResult r = run_command({"env", "CROSS_COMPILE=/nonexistent/mips-linux-gnu-", MKIMAGE, "--kernel",
                                 write_temp_file({1}), "--notice", "x", "--out", dir.path});
  EXPECT_NE(r.status, 0);
  // Empty output would pass this line, as npos equals 0 - 1; the searches below rule that out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find("gcc-mips-linux-gnu"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scripts/setup"), std::string::npos) << r.err;
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// ---------------------------------------------------------------------------
// lzpack's streams.

uint32_t stated_dict(uint32_t d) {  // the encoder states the next 2^n or 3*2^n
  // Tries 4096, 6144, 8192, 12288 and so on, and returns the first that is not below d. 5000000 is
  // above 2 << 21 = 4194304 and gives 3 << 21 = 6291456; 65536 is 2 << 15 and stays. Anything
  // below 4096 becomes 4096, and 3 << 30 still fits in 32 bits.
  for (int i = 11; i <= 30; i++) {
    if (d <= (2u << i)) return 2u << i;
    if (d <= (3u << i)) return 3u << i;
  }
  return d;
}

// Decodes with the separate lzma_alone program, so lzpack's streams are judged by a decoder other
// than its own code. Failure gives an empty result, with the tool's messages in err if the caller
// passes one; callers compare with data that is not empty.
Bytes decode_with_lzma_alone(const Bytes& stream, std::string* err = nullptr) {
  auto dir = make_temp_dir("decode");
  std::string in = dir.path + "/in.lzma", out = dir.path + "/out.bin";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(stream.data(), 1, stream.size(), f);
  // Closed before the tool runs, since the last bytes may still be in the stdio buffer.
  std::fclose(f);
  CommandResult r = run_command({"lzma_alone", "d", in, out});
  if (r.status != 0) {
    if (err) *err = r.err + r.out;
    return {};
  }
  return read_bytes(out);
}

struct PackCase {
  int lc, lp, pb;
  bool end_marker;
  uint32_t dict;
};

TEST(Lzpack, StreamsDecodeBackWithTheirHeader) {
  const Bytes data = test_data::kernel_like(300'001, 3);
  // Covers the lowest and highest lc, lp and pb, the end marker on and off, and dictionaries that
  // are stated as given as well as one that is rounded, 5000000.
  const std::vector<PackCase> cases = {
      {1, 2, 2, false, 8u << 20}, {3, 0, 2, false, 1u << 16}, {0, 0, 0, true, 5'000'000},
      {8, 4, 4, false, 3u << 20}, {1, 2, 2, true, 4096},
  };
  const std::string in = write_temp_file(data);
  for (auto& c : cases) {
    SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + " pb " + std::to_string(c.pb) +
                 (c.end_marker ? " end marker" : "") + " dict " + std::to_string(c.dict));
    auto dir = make_temp_dir("pack");
    std::vector<std::string> argv = {LZPACK, "--lc", std::to_string(c.lc), "--lp", std::to_string(c.lp),
                                     "--pb", std::to_string(c.pb), "--dict", std::to_string(c.dict)};
    if (c.end_marker) argv.push_back("--end-marker");
    argv.insert(argv.end(), {in, dir.path + "/out.lzma"});
    CommandResult r = run_command(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.lzma"}) << "no temp file left";
    const Bytes s = read_bytes(dir.path + "/out.lzma");
    // The header is indexed directly below, so it must be there, with compressed data after it.
    ASSERT_GT(s.size(), 13u);
    // The three settings share one byte: 1, 2, 2 gives (10 + 2) * 9 + 1 = 109, or 0x6D, and 8, 4,
    // 4 gives 224, the highest value possible.
    EXPECT_EQ(s[0], (c.pb * 5 + c.lp) * 9 + c.lc);
    // The cast on the top byte keeps its shift unsigned; as an int, a byte from 0x80 up would
    // reach the sign bit.
    EXPECT_EQ(uint32_t(s[1] | s[2] << 8 | s[3] << 16 | uint32_t(s[4]) << 24), stated_dict(c.dict));
    uint64_t size = 0;
    for (int i = 0; i < 8; i++) size |= uint64_t(s[5 + i]) << (8 * i);
    EXPECT_EQ(size, data.size()) << "the exact size is stated, end marker or not";
    EXPECT_EQ(decode_with_lzma_alone(s), data);

    // Only a stream with the end marker can be decoded without its size.
    Bytes unsized = s;
    // Eight FF bytes in the size field mean that the size is unknown and the decoder must look for
    // an end marker.
    std::fill(unsized.begin() + 5, unsized.begin() + 13, 0xFF);
    std::string err;
    Bytes d = decode_with_lzma_alone(unsized, &err);
    // Without a marker the decoder may fail or give other output. Both count as different from
    // data, since a failure returns an empty result.
    if (c.end_marker)
      EXPECT_EQ(d, data) << err;
    else
      EXPECT_NE(d, data);
  }
}

TEST(Lzpack, RefusesKernelSizesAndLeavesNothing) {
  // The two lengths just outside the accepted range of 1 to kLimit.
  const std::vector<std::pair<std::string, size_t>> cases = {{"empty", 0}, {"one over", kLimit + 1}};
  for (auto& [name, n] : cases) {
    SCOPED_TRACE(name);
    auto dir = make_temp_dir("refuse");
    CommandResult r = run_command({LZPACK, write_temp_file(Bytes(n, 0)), dir.path + "/out.lzma"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The message must name the actual length too: "0 bytes" or "24772609 bytes".
    EXPECT_NE(r.err.find(std::to_string(n) + " bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 to " + kLimitDec + " (0x017A0000)"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

// lzpack is set for tight packing: never worse than the SDK's own tool at the same lc/lp/pb/dict.
TEST(Lzpack, PacksAtLeastAsTightAsTheSdkTool) {
  auto dir = make_temp_dir("tight");
  const std::string ref = dir.path + "/ref.lzma";
  // -d23 is a dictionary of 2^23 bytes, or 8 MiB.
  CommandResult r = run_command({"lzma_alone", "e", SAMPLE_KERNEL_BIN, ref, "-lc1", "-lp2", "-pb2", "-d23"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This lzma_alone is the helper that packs with lzpack, unlike the program of the same name run
  // above.
  const Bytes mine = lzma_alone(read_bytes(SAMPLE_KERNEL_BIN));
  // Both sizes include the 13-byte header, so the difference is in the compressed data.
  EXPECT_LE(mine.size(), read_bytes(ref).size());
  // A small stream proves nothing unless it also decodes to the kernel.
  EXPECT_EQ(decode_with_lzma_alone(mine), read_bytes(SAMPLE_KERNEL_BIN));
}

}  // namespace
