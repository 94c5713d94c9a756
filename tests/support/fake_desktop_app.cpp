// SPDX-License-Identifier: Apache-2.0
#include "support/fake_desktop_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quildo::testing {

namespace {

// The same limit bounds the wait for start-up and the wait for each command's answer.
constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(10);

}  // namespace

FakeDesktopApp::FakeDesktopApp(const std::filesystem::path& file)
    : fifo_(dir_.path() / "control"), output_(dir_.path() / "output.txt") {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{(build_bin_dir() / "fake_desktop_app").string(), file.string(), fifo_.string()},
      std::map<std::string, std::string>{}, output_);
  // The write end opens without waiting once the program holds the read end; "ready" follows the
  // file's opening.
  const auto deadline = std::chrono::steady_clock::now() + COMMAND_TIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find("ready\n") != std::string::npos) {
      // A non-blocking open of a FIFO's write end fails while no reader holds it. The loop
      // therefore only tries once "ready" shows the program has opened the FIFO, and retries until
      // the open succeeds.
      control_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (control_ >= 0) return;
    }
    // A true wait(0) ends the loop before the deadline and leads to the throw with the program's
    // output.
    if (process_->wait(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("fake desktop application did not start: " + output());
}

// Closing the write end sends the program no end of input, because it holds the FIFO open for both
// reading and writing.
FakeDesktopApp::~FakeDesktopApp() {
  if (control_ >= 0) ::close(control_);
}

void FakeDesktopApp::exit() {
  command("exit");
  process_->wait(10);
}

void FakeDesktopApp::command(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(control_, data.data() + done, data.size() - done);
    // With O_NONBLOCK a full FIFO buffer gives EAGAIN; the rest of the line is retried after 1 ms.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n < 0) throw std::runtime_error("cannot command the fake application: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  // sent_ counts the same way as the program's counter, from 1. The trailing blank keeps "done 1 "
  // from matching "done 12 ".
  const std::string expected = "done " + std::to_string(++sent_) + " ";
  const auto deadline = std::chrono::steady_clock::now() + COMMAND_TIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = output();
    const std::size_t at = out.find(expected);
    // The line counts only once its newline is there, so a half-flushed answer is not read. "done
    // 3 error closed\n" gives the result "error closed".
    const std::size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      const std::string result = out.substr(at + expected.size(), eol - at - expected.size());
      if (result != "ok") throw std::runtime_error("fake application: '" + line + "' failed: " + result);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("fake application did not carry out '" + line + "': " + output());
}

std::string FakeDesktopApp::output() const {
  std::error_code ec;
  // The output file may not exist before the child first writes, and then this answers an empty
  // string.
  return std::filesystem::exists(output_, ec) ? read_file(output_) : std::string();
}

}  // namespace quildo::testing
