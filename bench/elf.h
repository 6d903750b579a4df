// A small reader for 32-bit big-endian MIPS ELF files: sections, symbols,
// loadable segments, entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Symbols and bytes of a linked image (the linked ELF with its symbol table).
struct Elf {
  std::map<std::string, uint32_t> symbols;  // value of every named symbol
  struct Section {
    std::string name;
    uint32_t addr, offset, size, type, flags;
  };
  std::vector<Section> sections;
  struct Segment {  // program header entries of type PT_LOAD
    uint32_t vaddr, offset, filesz, memsz, flags;
  };
  std::vector<Segment> segments;
  uint32_t entry = 0;
  std::vector<uint8_t> file;
  uint32_t sym(const std::string& name) const;  // throws if absent
};
Elf read_elf(const std::string& path);
// The same for bytes already read; `path` names them in errors.
Elf parse_elf(std::vector<uint8_t> file, const std::string& path);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace bench
