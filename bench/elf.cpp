/*
 * Parses the bytes of a 32-bit big-endian ELF file into its entry point, loadable segments,
 * sections and symbols. The bytes move into the result first, so segment offsets index the file
 * stored beside them. Program headers come before section headers, so a file without sections
 * still yields what loading needs. Reader checks bounds on its reads, and malformed input raises
 * an error that names the path.
 */
#include "bench/elf.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace bench {

namespace {

// Holds references only, so it must not outlive the byte vector or the path.
struct Reader {
  const std::vector<uint8_t>& f;
  const std::string& path;
  // The sum is 64-bit, so 32-bit header fields cannot wrap past the check: 0xFFFFFFFF + 2 stays
  // 0x100000001.
  void need(uint64_t off, uint64_t n) const {
    if (off + n > f.size()) throw std::runtime_error(path + ": truncated ELF file");
  }
  uint32_t u32(uint64_t off) const {
    need(off, 4);
    return uint32_t(f[off]) << 24 | uint32_t(f[off + 1]) << 16 | uint32_t(f[off + 2]) << 8 | f[off + 3];
  }
  uint16_t u16(uint64_t off) const {
    need(off, 2);
    return uint16_t(f[off] << 8 | f[off + 1]);
  }
  // The string ends at a zero byte or at the table's end, whichever comes first.
  std::string str(uint64_t table, uint64_t table_size, uint32_t index) const {
    if (index >= table_size) throw std::runtime_error(path + ": bad string index in ELF file");
    need(table, table_size);
    std::string s;
    for (uint64_t i = table + index; i < table + table_size && f[i]; ++i) s.push_back(char(f[i]));
    return s;
  }
};

constexpr uint32_t kSymtab = 2;  // SHT_SYMTAB
constexpr uint32_t kLoad = 1;    // PT_LOAD

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty vector, not an error.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path + ": read error");
  return bytes;
}

uint32_t Elf::sym(const std::string& name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) throw std::runtime_error("ELF symbol not found: " + name);
  return it->second;
}

Elf read_elf(const std::string& path) { return parse_elf(read_file(path), path); }

Elf parse_elf(std::vector<uint8_t> file, const std::string& path) {
  Elf elf;
  elf.file = std::move(file);
  const auto& f = elf.file;
  Reader r{f, path};
  // 52 bytes is the full ELF32 header, which also makes the direct indexing of f below valid.
  if (f.size() < 52 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    throw std::runtime_error(path + ": not an ELF file");
  if (f[4] != 1 || f[5] != 2) throw std::runtime_error(path + ": not a 32-bit big-endian ELF file");
  elf.entry = r.u32(24);
  uint32_t phoff = r.u32(28);
  uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  if (phnum && phentsize < 32) throw std::runtime_error(path + ": bad program header table");
  for (unsigned i = 0; i < phnum; ++i) {
    uint64_t h = phoff + uint64_t(i) * phentsize;
    if (r.u32(h) != kLoad) continue;
    // The file stores the offset before the address, while Segment starts with vaddr, hence h + 8
    // ahead of h + 4.
    Elf::Segment seg{r.u32(h + 8), r.u32(h + 4), r.u32(h + 16), r.u32(h + 20), r.u32(h + 24)};
    // Callers can slice file by offset and filesz without checking again; memsz may be larger.
    r.need(seg.offset, seg.filesz);
    elf.segments.push_back(seg);
  }
  uint32_t shoff = r.u32(32);
  uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);
  if (shnum == 0) return elf;
  if (shentsize < 40 || shstrndx >= shnum) throw std::runtime_error(path + ": bad section header table");
  r.need(shoff, uint64_t(shentsize) * shnum);

  struct Raw {
    uint32_t name, type, flags, addr, offset, size, link, entsize;
  };
  // Collected in a first pass because section names need the header at shstrndx, which may come
  // after the sections it names.
  std::vector<Raw> raw(shnum);
  for (unsigned i = 0; i < shnum; ++i) {
    uint64_t h = shoff + uint64_t(i) * shentsize;
    raw[i] = {r.u32(h), r.u32(h + 4), r.u32(h + 8), r.u32(h + 12), r.u32(h + 16), r.u32(h + 20), r.u32(h + 24),
              r.u32(h + 36)};
  }
  const Raw& names = raw[shstrndx];
  for (const Raw& s : raw)
    elf.sections.push_back({r.str(names.offset, names.size, s.name), s.addr, s.offset, s.size, s.type, s.flags});

  for (const Raw& s : raw) {
    if (s.type != kSymtab) continue;
    if (s.link >= shnum || s.entsize < 16) throw std::runtime_error(path + ": bad symbol table");
    const Raw& strtab = raw[s.link];
    r.need(s.offset, s.size);
    // A partial entry at the end is ignored: size 40 with entsize 16 reads entries at 0 and 16 and
    // skips the last 8 bytes.
    for (uint64_t e = s.offset; e + 16 <= uint64_t(s.offset) + s.size; e += s.entsize) {
      uint32_t name = r.u32(e);
      if (name == 0) continue;
      // When a name occurs more than once, the last value read wins.
      elf.symbols[r.str(strtab.offset, strtab.size, name)] = r.u32(e + 4);
    }
  }
  return elf;
}

}  // namespace bench
