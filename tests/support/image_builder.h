// Building boot images from the tests with image/mkimage, and making LZMA
// streams with lzpack (the tool the build uses, not an in-process encoder).
//
//   BuildResult r = build_image({.kernel_path = k, .notice = "Hi"});
//   ASSERT_EQ(r.status, 0) << r.err;    // r.dir holds loader.bin, loader.elf,
//                                       // loader.linked.elf, loader.map, payload.lzma
//
// Every folder and file made here is temporary: a build's folder goes when the
// last copy of its BuildResult goes, files from write_temp_file at exit.
// The names are also reachable as image_builder::NAME.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace image_builder {

struct BuildResult {
  int status;       // mkimage's exit status (-1: it did not exit normally)
  std::string err;  // what it wrote on stderr
  std::string dir;  // the --out folder, fresh for this build unless out_dir was given
  std::shared_ptr<void> keep;  // removes `dir` with the last copy
};

struct ImageOptions {
  std::string kernel_path;   // --kernel (compressed by lzpack), or
  std::string payload_path;  // --payload (a ready stream)
  std::string notice = "Test notice";
  int lc = 1, lp = 2, pb = 2;  // passed with --kernel only
  uint32_t dict = 8 << 20;
  bool end_marker = false;
  bool allow_bad_header = false;  // passed with --payload only
  // Arguments given before all the others and after all the others (argument errors).
  std::vector<std::string> args_before, args_after;
  std::string out_dir;  // the --out folder, the caller's; empty: a fresh one
};

// Runs MKIMAGE into a fresh temporary folder (or out_dir).
BuildResult build_image(const ImageOptions&);

// A temporary file holding `bytes`; returns its path.
std::string write_temp_file(const std::vector<uint8_t>& bytes, const std::string& suffix = ".bin");
// Writes `bytes` to `path` (e.g. inside a TempDir, to go with it); throws if it cannot.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// One LZMA-alone stream of `data`, made by our compressor LZPACK (the tool the
// build uses). Throws std::runtime_error if it fails.
std::vector<uint8_t> lzpack(const std::vector<uint8_t>& data, int lc = 1, int lp = 2, int pb = 2,
                            bool end_marker = false);

// --- lower level ---
struct CommandResult {
  int status;  // exit status (-1: did not exit normally or could not start)
  std::string out, err;
};
// Runs argv[0] (looked up in PATH) with the arguments as given: no shell.
CommandResult run_command(const std::vector<std::string>& argv);

// A fresh temporary folder, removed with the last copy of the returned handle.
struct TempDir {
  std::string path;
  std::shared_ptr<void> keep;
};
TempDir make_temp_dir(const std::string& tag = "tmp");

// Names of the entries in `dir` (hidden ones too), sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace image_builder

using image_builder::BuildResult;
using image_builder::ImageOptions;
using image_builder::build_image;
using image_builder::write_temp_file;
using image_builder::lzpack;
