// File handling shared by the host tools: one-line failures, bounded reads,
// and outputs that appear under their name only once complete.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tool_io {

inline const char* g_program = "tool";  // prefix of every message
inline std::string g_temp;              // output being written; removed on any failure

[[noreturn]] inline void fail(const std::string& msg) {
  if (!g_temp.empty()) unlink(g_temp.c_str());
  std::fprintf(stderr, "%s: %s\n", g_program, msg.c_str());
  std::exit(1);
}

// A limit as the messages give it, eight hex digits.
inline std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
  return b;
}

// Reads at most a little more than `limit` bytes: enough to refuse a file
// that is too large without reading all of it.
inline std::vector<uint8_t> read_all(const std::string& path, uint64_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.insert(data.end(), buf, buf + n);
    if (data.size() > limit) break;
  }
  bool err = std::ferror(f);
  std::fclose(f);
  if (err) fail("cannot read " + path + ": " + std::strerror(errno));
  return data;
}

// The whole of a file that must hold 1 to `limit` bytes; otherwise fails with
// its size and the rule, `what` naming what the file is ("a kernel").
inline std::vector<uint8_t> read_sized(const std::string& path, uint64_t limit, const char* what) {
  std::vector<uint8_t> data = read_all(path, limit);
  if (data.empty() || data.size() > limit) {
    struct stat st {};
    std::string size = data.empty() ? "0"
                       : (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                           ? std::to_string(st.st_size)
                           : "more than " + std::to_string(limit);
    fail(path + " is " + size + " bytes; " + what + " must be 1 to " + std::to_string(limit) + " (" + hex(limit) +
         ") bytes");
  }
  return data;
}

// A temp file beside `path`, renamed at the end: nothing half-written ever has its name.
inline void write_out(const std::string& path, const std::vector<uint8_t>& data) {
  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) fail("cannot create a file beside " + path + ": " + std::strerror(errno));
  g_temp = name.data();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fail("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0 || close(fd) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
  if (std::rename(g_temp.c_str(), path.c_str()) != 0)
    fail("cannot rename the output to " + path + ": " + std::strerror(errno));
  g_temp.clear();
}

}  // namespace tool_io
