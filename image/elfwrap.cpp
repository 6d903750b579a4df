// elfwrap: wraps the raw boot image in the ELF form some boot monitors and
// flash tools take. The layout is fixed so the file is the same byte for byte
// for the same image:
//
//   0x0000  ELF header, one PT_LOAD program header, zeros
//   0x1000  the raw image (.text), loaded and entered at the load address
//           0-3 zeros, .symtab (6 entries), .strtab, .shstrtab
//           0-3 zeros, section header table (5 entries) - the end of the file
//
//   elfwrap loader.bin loader.elf
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "image/layout.h"
#include "image/tool_io.h"

namespace {

using tool_io::fail;
using tool_io::read_sized;
using tool_io::write_out;

constexpr uint32_t kLoadAddress = LOAD_ADDRESS;
constexpr uint32_t kTextOffset = 0x1000;
constexpr uint64_t kMaxImage = MAX_KERNEL_SIZE;  // the image must fit below the link address

constexpr uint32_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr uint32_t kSymCount = 6, kShCount = 5;

// Names and their offsets in the string tables.
constexpr char kStrtab[] = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
constexpr uint32_t kStrtabSize = sizeof kStrtab;  // 81, with the final NUL
constexpr uint32_t kNameStartup = 1, kNameSize = 9, kNameStart = 33, kNameEnd = 58;
constexpr char kShstrtab[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
constexpr uint32_t kShstrtabSize = sizeof kShstrtab;  // 33
constexpr uint32_t kNameSymtab = 1, kNameStrtabSec = 9, kNameShstrtab = 17, kNameText = 27;
static_assert(kStrtabSize == 81 && kShstrtabSize == 33);

constexpr uint16_t kShnAbs = 0xFFF1;
constexpr uint8_t kLocalSection = 0x03;  // STB_LOCAL, STT_SECTION
constexpr uint8_t kGlobalNotype = 0x10;  // STB_GLOBAL, STT_NOTYPE

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

struct Writer {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void bytes(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void pad_to(size_t off) {
    if (b.size() > off) fail("internal layout error");
    b.resize(off, 0);
  }
  void sym(uint32_t name, uint32_t value, uint8_t info, uint16_t shndx) {
    u32(name), u32(value), u32(0), u8(info), u8(0), u16(shndx);
  }
  void shdr(uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t off, uint32_t size,
            uint32_t link, uint32_t info, uint32_t align, uint32_t entsize) {
    u32(name), u32(type), u32(flags), u32(addr), u32(off), u32(size), u32(link), u32(info), u32(align),
        u32(entsize);
  }
};

std::vector<uint8_t> wrap(const std::vector<uint8_t>& image) {
  const uint32_t s = uint32_t(image.size());
  const uint32_t symoff = align4(kTextOffset + s);
  const uint32_t stroff = symoff + kSymCount * kSymSize;
  const uint32_t shstroff = stroff + kStrtabSize;
  const uint32_t shoff = align4(shstroff + kShstrtabSize);

  Writer w;
  // ELF header
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /*32-bit*/, 2 /*MSB*/, 1 /*version*/, 0, 0};
  w.bytes(ident, sizeof ident);
  w.u16(2);  // ET_EXEC
  w.u16(8);  // EM_MIPS
  w.u32(1);
  w.u32(kLoadAddress);  // entry
  w.u32(kEhdrSize);     // phoff
  w.u32(shoff);
  w.u32(0);  // flags
  w.u16(kEhdrSize);
  w.u16(kPhdrSize), w.u16(1);
  w.u16(kShdrSize), w.u16(kShCount);
  w.u16(4);  // shstrndx
  // Program header: the image, read + execute
  w.u32(1), w.u32(kTextOffset), w.u32(kLoadAddress), w.u32(kLoadAddress), w.u32(s), w.u32(s), w.u32(5),
      w.u32(0x1000);

  w.pad_to(kTextOffset);
  w.bytes(image.data(), image.size());
  w.pad_to(symoff);

  w.sym(0, 0, 0, 0);
  w.sym(0, kLoadAddress, kLocalSection, 1);
  w.sym(kNameStartup, kLoadAddress, kGlobalNotype, 1);
  w.sym(kNameSize, s, kGlobalNotype, kShnAbs);
  w.sym(kNameStart, kLoadAddress, kGlobalNotype, 1);
  w.sym(kNameEnd, kLoadAddress + s, kGlobalNotype, 1);
  w.bytes(kStrtab, kStrtabSize);
  w.bytes(kShstrtab, kShstrtabSize);
  w.pad_to(shoff);

  w.shdr(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  w.shdr(kNameText, 1 /*PROGBITS*/, 6 /*ALLOC|EXECINSTR*/, kLoadAddress, kTextOffset, s, 0, 0, 1, 0);
  w.shdr(kNameSymtab, 2 /*SYMTAB*/, 0, 0, symoff, kSymCount * kSymSize, 3 /*.strtab*/,
         2 /*first global*/, 4, kSymSize);
  w.shdr(kNameStrtabSec, 3 /*STRTAB*/, 0, 0, stroff, kStrtabSize, 0, 0, 1, 0);
  w.shdr(kNameShstrtab, 3 /*STRTAB*/, 0, 0, shstroff, kShstrtabSize, 0, 0, 1, 0);
  return std::move(w.b);
}

}  // namespace

int main(int argc, char** argv) {
  tool_io::g_program = "elfwrap";
  if (argc != 3 || std::string_view(argv[1]).starts_with("-"))
    fail("usage: elfwrap loader.bin loader.elf");
  write_out(argv[2], wrap(read_sized(argv[1], kMaxImage, "a boot image")));
  return 0;
}
