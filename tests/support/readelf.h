// readelf's reading of an ELF file, parsed: the ELF header's fields by name,
// the section headers, the program headers and the symbols, as
// `readelf -h -l -S -s -W` prints them. The binutils' view of what the tools
// wrote, independent of the bench's own ELF reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ReadElf {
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
  std::string err;
};

// Runs the cross tool-chain's readelf on `path`; a failed run or a line it
// cannot parse is a test failure (err holds what readelf wrote on stderr).
ReadElf readelf(const std::string& path);
