/*
 * Runs the image and compression tools as child processes and manages the temporary files they
 * work on. build_image and lzpack turn their settings into an argument list, and run_command
 * spawns it, collects both output streams and waits for the exit. A failed tool is a status in
 * build_image's result but an exception from lzpack. Folders live as long as a shared handle to
 * them, while single files are listed in one mutex-guarded registry and removed at program exit.
 */
#include "support/image_builder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "bench/elf.h"

extern char** environ;

namespace image_builder {
namespace fs = std::filesystem;

namespace {

// Under the build folder, so a failed run's leftovers are easy to find and go with it.
fs::path temp_root() {
  fs::path root = fs::path(BUILD_DIR) / "test-tmp";
  fs::create_directories(root);
  return root;
}

// The pointer is null, yet shared_ptr still calls its deleter when the last copy goes, so the
// handle is only a reference count on the folder. Testing it as a bool gives false even while it
// owns one.
std::shared_ptr<void> remover(const std::string& path) {
  return std::shared_ptr<void>(nullptr, [path](void*) {
    std::error_code ec;
    fs::remove_all(path, ec);
  });
}

// Files from write_temp_file: removed when the test program ends.
struct TempFiles {
  std::mutex m;
  std::vector<std::string> paths;
  ~TempFiles() {
    // The error_code form of remove does not throw on a file that is already gone or cannot be
    // deleted; an exception leaving this destructor would end the program.
    for (auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};
TempFiles& temp_files() {
  static TempFiles t;
  return t;
}

}  // namespace

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult r{-1, "", ""};
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the pipe descriptors themselves. The copies that
  // dup2 makes on 1 and 2 do not carry the flag, so those two stay open in it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends: a pipe reports end of file only when no writer is
  // left, so the read loop below would otherwise never finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns the error number instead of setting errno. No child exists in this case,
  // so there is nothing to wait for and status stays -1.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return r;
  }

  // Both pipes drained together, so a chatty child never blocks on a full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A hang-up can arrive with bytes still in the pipe, so it only leads to another read; the
      // stream counts as finished when read returns 0 or fails with something other than EINTR.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished pipe drops out while
        // the other is still drained.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 comes back as 3; a child killed by a signal has no exit code and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TempDir make_temp_dir(const std::string& tag) {
  std::string tmpl = (temp_root() / (tag + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // null-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot create a folder like " + tmpl);
  std::string path = name.data();
  return {path, remover(path)};
}

std::string write_temp_file(const std::vector<uint8_t>& bytes, const std::string& suffix) {
  std::string tmpl = (temp_root() / ("file.XXXXXX" + suffix)).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The suffix length tells mkstemps where the X characters end: 4 for ".bin". The file is created
  // here, which reserves the name before the bytes are written.
  int fd = mkstemps(name.data(), int(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot create a file like " + tmpl);
  close(fd);
  std::string path = name.data();
  {
    auto& t = temp_files();
    std::lock_guard<std::mutex> lock(t.m);
    // Registered before writing, so the file is still removed at exit if write_file throws.
    t.paths.push_back(path);
  }
  write_file(path, bytes);
  return path;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare the result with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

BuildResult build_image(const ImageOptions& o) {
  // A caller's own folder gets an empty handle, so it outlives the BuildResult; a fresh one is
  // removed with the last copy.
  TempDir d = o.out_dir.empty() ? make_temp_dir("image") : TempDir{o.out_dir, nullptr};
  std::vector<std::string> argv = {MKIMAGE};
  argv.insert(argv.end(), o.args_before.begin(), o.args_before.end());
  if (!o.kernel_path.empty()) {
    argv.insert(argv.end(), {"--kernel", o.kernel_path, "--lc", std::to_string(o.lc), "--lp",
                             std::to_string(o.lp), "--pb", std::to_string(o.pb), "--dict",
                             std::to_string(o.dict)});
    if (o.end_marker) argv.push_back("--end-marker");
  }
  if (!o.payload_path.empty()) {
    argv.insert(argv.end(), {"--payload", o.payload_path});
    if (o.allow_bad_header) argv.push_back("--allow-bad-header");
  }
  argv.insert(argv.end(), {"--notice", o.notice, "--out", d.path});
  argv.insert(argv.end(), o.args_after.begin(), o.args_after.end());
  CommandResult c = run_command(argv);
  return {c.status, c.err, d.path, d.keep};
}

std::vector<uint8_t> lzpack(const std::vector<uint8_t>& data, int lc, int lp, int pb, bool end_marker) {
  TempDir d = make_temp_dir("lzpack");
  std::string in = d.path + "/in.bin", out = d.path + "/out.lzma";
  write_file(in, data);
  std::vector<std::string> argv = {LZPACK, "--lc", std::to_string(lc), "--lp", std::to_string(lp),
                                   "--pb", std::to_string(pb)};
  if (end_marker) argv.push_back("--end-marker");
  argv.insert(argv.end(), {in, out});
  CommandResult c = run_command(argv);
  if (c.status != 0) throw std::runtime_error("lzpack failed: " + c.err);
  // The output is read into memory before d goes out of scope and takes the folder with it.
  return bench::read_file(out);
}

}  // namespace image_builder
