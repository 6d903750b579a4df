/*
 * Runs readelf once and walks its text line by line. Heading lines switch the current part, and
 * the lines below are read by that part's rule: header lines split at the colon, section rows cut
 * partly by column, program header and symbol rows split at blanks. Problems are reported as
 * non-fatal gtest failures, so the caller still gets whatever was parsed.
 */
#include "support/readelf.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/image_builder.h"

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
std::vector<std::string> tokens(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  return t;
}
// Base 16 accepts an optional 0x, so "0x80060000" and "80060000" give the same value; text with no
// leading hex digits throws.
uint32_t hexval(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

}  // namespace

ReadElf readelf(const std::string& path) {
  const image_builder::CommandResult c =
      image_builder::run_command({std::string(CROSS_COMPILE) + "readelf", "-h", "-l", "-S", "-s", "-W", path});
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
    // Leaves the part, so the legend or mapping lines that follow are not taken for table rows.
    if (line.starts_with("Key to Flags") || line.starts_with(" Section to Segment")) { part = None; continue; }
    if (part == Header) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim(line.substr(0, colon));
      if (r.header.count(key)) key += " #2";  // "Version": the ident byte, then e_version
      r.header[key] = trim(line.substr(colon + 1));
    } else if (part == Sections) {
      // Must come before the row test: the heading has brackets too, and stoi would throw on "Nr".
      if (line.find("[Nr]") != std::string::npos) {
        name_col = line.find("Name"), type_col = line.find("Type"), addr_col = line.find("Addr");
        continue;
      }
      size_t rb = line.find(']');
      if (line.find('[') == std::string::npos || rb == std::string::npos || addr_col == 0) continue;
      ReadElf::Section s;
      // stoi skips the leading blank and stops at the bracket, so "[ 1]" gives 1.
      s.nr = std::stoi(line.substr(line.find('[') + 1, rb));
      // Cut by column, not by token, because a blank name would shift the tokens after it.
      s.name = trim(line.substr(name_col, type_col - name_col));
      s.type = trim(line.substr(type_col, addr_col - type_col));
      auto t = tokens(line.substr(addr_col));  // Addr Off Size ES [Flg] Lk Inf Al
      if (t.size() != 7 && t.size() != 8) {
        ADD_FAILURE() << "unexpected section line: " << line;
        continue;
      }
      s.addr = hexval(t[0]), s.off = hexval(t[1]), s.size = hexval(t[2]), s.es = hexval(t[3]);
      size_t k = 4;
      // Eight tokens mean flags are present, moving the last three fields from index 4 to 5.
      if (t.size() == 8) s.flags = t[k++];
      s.lk = std::stoul(t[k]), s.inf = std::stoul(t[k + 1]), s.al = std::stoul(t[k + 2]);
      r.sections.push_back(s);
    } else if (part == Program) {
      auto t = tokens(line);
      if (t.size() >= 8 && t[1].starts_with("0x")) {
        ReadElf::Load l;
        l.type = t[0];
        l.off = hexval(t[1]), l.vaddr = hexval(t[2]), l.paddr = hexval(t[3]);
        l.filesz = hexval(t[4]), l.memsz = hexval(t[5]), l.align = hexval(t.back());
        // Flags may hold blanks: "R E" arrives as two tokens before the alignment and is joined
        // again.
        for (size_t i = 6; i + 1 < t.size(); i++) l.flags += (l.flags.empty() ? "" : " ") + t[i];
        r.loads.push_back(l);
      }
    } else if (part == Symbols) {
      auto t = tokens(line);
      // A row's number ends in a colon, as does the heading's "Num:", hence the explicit
      // exclusion.
      if (t.size() >= 7 && t[0].back() == ':' && t[0] != "Num:") {
        ReadElf::Symbol s;
        s.num = std::stoi(t[0]);
        s.value = hexval(t[1]), s.size = std::stoul(t[2]);
        s.type = t[3], s.bind = t[4], s.vis = t[5], s.ndx = t[6];
        s.name = t.size() > 7 ? t[7] : "";
        r.symbols.push_back(s);
      }
    }
  }
  return r;
}
