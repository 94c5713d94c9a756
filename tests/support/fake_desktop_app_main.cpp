// SPDX-License-Identifier: Apache-2.0
// A stand-in for a desktop application that edits one file: it opens the file (and holds it open,
// so that the open-file listing sees it), then follows commands, one per line, from a control FIFO:
//
//   write <text>   the file's whole content becomes <text> (truncated and rewritten, then synced)
//   append <text>  <text> is added at the end
//   close          the file is closed (the application keeps running)
//   open           the file is opened again
//   exit           the program ends
//
// After each command it prints "done <n> <ok|error ...>" on its standard output, n counting from 1,
// so that the driver knows when a command has taken effect.
//
//   fake_desktop_app <file> <control-fifo>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Longest command line accepted; longer lines are refused as a whole.
constexpr std::size_t MAX_LINE = 1 << 20;

int open_file(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC); }

bool write_all(int fd, const std::string& text, off_t at) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errno_text() { return std::string("error ") + std::strerror(errno); }

// Runs one command on `fd` (-1 while closed); answers the result text; sets `quit` on "exit".
std::string run(const std::string& line, const char* path, int& fd, bool& quit) {
  const std::size_t blank = line.find(' ');
  const std::string verb = line.substr(0, blank);
  const std::string text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  if (verb == "exit") {
    quit = true;
    return "ok";
  }
  if (verb == "open") {
    if (fd >= 0) return "error already open";
    fd = open_file(path);
    return fd >= 0 ? "ok" : errno_text();
  }
  if (fd < 0) return "error closed";
  if (verb == "close") {
    ::close(fd);
    fd = -1;
    return "ok";
  }
  if (verb == "write") {
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, text, 0) || ::fsync(fd) != 0) return errno_text();
    return "ok";
  }
  if (verb == "append") {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || !write_all(fd, text, end) || ::fsync(fd) != 0) return errno_text();
    return "ok";
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file> <control-fifo>\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int fd = open_file(path);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  // Opened for reading and writing, the FIFO never reports an end when a writer goes away.
  const int control = ::open(argv[2], O_RDWR | O_CLOEXEC);
  if (control < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  long count = 0;
  bool quit = false;
  char buf[4096];
  while (!quit) {
    const ssize_t n = ::read(control, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while (!quit && (eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      const std::string result = run(line, path, fd, quit);
      std::printf("done %ld %s\n", ++count, result.c_str());
      std::fflush(stdout);
    }
    if (pending.size() > MAX_LINE) {
      pending.clear();
      std::printf("done %ld error line too long\n", ++count);
      std::fflush(stdout);
    }
  }
  if (fd >= 0) ::close(fd);
  return 0;
}
