// SPDX-License-Identifier: Apache-2.0
#include "support/headless_chromium.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

// Declared here for the copy of the environment handed to the browser; the C library defines it
// without a header.
extern char** environ;

namespace quildo::testing {
namespace {

namespace fs = std::filesystem;

// Longest wait for one answer of the browser.
constexpr double CALL_TIMEOUT_S = 30;
// Longest message accepted from the browser (a screenshot is the largest).
constexpr std::size_t MAX_MESSAGE = 64 * 1024 * 1024;

// Walks PATH in order and returns the first entry where `name` is executable; with PATH unset it
// searches /usr/bin, then /bin.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as between the colons of "a::b", is skipped rather than read as the current
    // folder.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A pipe whose ends lie above the descriptors the child gets (3 and 4), closed on exec.
void high_pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  for (int i = 0; i < 2; ++i) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at 10 or above, so neither end can be 3 or
    // 4; otherwise the child's dup2 onto 3 could overwrite the other pipe's end before it is moved
    // to 4.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
}

std::string base64_decode(const std::string& text) {
  // Room for every 4 input characters to yield 3 bytes, plus slack; an 8-character input gets 9
  // bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("the screenshot is not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as output, so its count is always a multiple of 3; each
  // trailing '=' removes one byte, so 8 characters ending in "==" give 6 − 2 = 4 bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<fs::path> HeadlessChromium::find() { return on_path("chromium"); }

// Chromium is checked first, so when both tools are absent only its reason is given.
std::optional<std::string> HeadlessChromium::missing_tools() {
  if (!find()) return "chromium is not installed (scripts/setup.sh --tests installs Debian's)";
  if (!on_path("certutil")) return "certutil is not installed (libnss3-tools; scripts/setup.sh --tests installs it)";
  return std::nullopt;
}

HeadlessChromium::HeadlessChromium(const fs::path& ca_file, const std::vector<std::string>& local_hosts) {
  const std::optional<fs::path> exe = find();
  if (!exe) throw std::runtime_error("chromium is not installed");
  // A browser that ends while a command is written fails that command instead of this process.
  ::signal(SIGPIPE, SIG_IGN);
  // The private trust store: Chromium on Linux reads $HOME/.pki/nssdb.
  const fs::path nss = home_.path() / ".pki" / "nssdb";
  fs::create_directories(nss);
  // The "sql:" prefix selects NSS's SQLite database format.
  const std::string db = "sql:" + nss.string();
  // The || order adds the CA only once the empty database exists; trust "C,," marks it as a CA for
  // TLS server certificates.
  if (run_command({"certutil", "-d", db, "-N", "--empty-password"}) != 0 ||
      run_command({"certutil", "-d", db, "-A", "-n", "test CA", "-t", "C,,", "-i", ca_file.string()}) != 0) {
    throw std::runtime_error("certutil could not make the private trust store");
  }

  // Every name resolves to nothing except localhost and the given hosts; with local_hosts
  // {"docs.test"} the rule reads "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE docs.test".
  std::string rules = "MAP * ~NOTFOUND, EXCLUDE localhost";
  for (const std::string& h : local_hosts) rules += ", EXCLUDE " + h;
  std::vector<std::string> args = {
      exe->string(),
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + (home_.path() / "profile").string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      "--disable-gpu",
      "--window-size=1280,900",
      // Nothing leaves the machine: no background services, no other host names.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--no-pings",
      "--host-resolver-rules=" + rules,
      "about:blank",
  };
  // A sandbox cannot be set up for root, the user of CI.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");

  // The browser reads commands on descriptor 3 and writes answers on 4; the parent writes to[1]
  // and reads from[0].
  int to[2];
  int from[2];
  high_pipe(to);
  high_pipe(from);
  std::vector<std::string> envs;
  // The parent's environment minus HOME, then HOME set to the private folder, so the browser finds
  // the trust store made above.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) envs.emplace_back(*e);
  }
  envs.push_back("HOME=" + home_.path().string());
  // These pointers point into args and envs, which must stay alive until the spawn returns.
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<char*> c_envs;
  for (auto& e : envs) c_envs.push_back(e.data());
  c_envs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (home_.path() / "output.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // File actions run in order in the child; the copies made by dup2 onto 3 and 4 lose the
  // close-on-exec flag, so they survive the exec while the originals above 10 are closed.
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that its helper processes end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the destructor's kill(-pid_) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, c_args[0], &actions, &attr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to[0]);
  ::close(from[1]);
  // The parent keeps only its own ends; its copies of the child's ends were closed above, so a
  // read sees end-of-file once the browser exits.
  to_browser_ = to[1];
  from_browser_ = from[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start chromium: ") + std::strerror(rc));
  }
  // The first answer shows the browser reads the pipe; without one within CALL_TIMEOUT_S this
  // throws.
  _call("Browser.getVersion", nlohmann::json::object(), /*in_tab=*/false);
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    try {
      // A polite close first; a failure is ignored because the process group is killed below
      // either way.
      _call("Browser.close", nlohmann::json::object(), /*in_tab=*/false);
    } catch (const std::exception&) {
      // It is ended below either way.
    }
    int status = 0;
    bool ended = false;
    // Polls up to 100 times, 50 ms apart (about 5 s), for the browser to exit on its own.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    if (!ended) ::waitpid(pid_, &status, 0);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

nlohmann::json HeadlessChromium::_call(const std::string& method, nlohmann::json params, bool in_tab) {
  // Ids grow by one per call, so an answer is matched to its command by id alone.
  const long id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  // With flatten on, the session id routes the command to the tab attached by open().
  if (in_tab) message["sessionId"] = session_;
  std::string wire = message.dump();
  // The pipe frames each message with a trailing NUL.
  wire.push_back('\0');
  std::size_t sent = 0;
  // Loops over partial writes; with SIGPIPE ignored, a closed pipe makes write return an error,
  // which throws here.
  while (sent < wire.size()) {
    const ssize_t n = ::write(to_browser_, wire.data() + sent, wire.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser's pipe is closed: " + output());
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CALL_TIMEOUT_S);
  while (true) {
    std::size_t end;
    // Whole messages already buffered are handled before reading more, since an earlier read may
    // already hold this answer.
    while ((end = pending_.find('\0')) != std::string::npos) {
      // Parsing without exceptions turns bad JSON into a discarded value, which is not an object
      // and is skipped below.
      const nlohmann::json answer = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      // Answers left over from earlier commands carry other ids and are dropped the same way.
      if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // events
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer.value("result", nlohmann::json::object());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(method + ": no answer from the browser: " + output());
    pollfd p{from_browser_, POLLIN, 0};
    // Waits at most the time left; a zero or interrupted poll loops back to check the deadline
    // again.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(from_browser_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the browser closed its end, so the answer can never come.
    if (n <= 0) throw std::runtime_error(method + ": the browser ended: " + output());
    pending_.append(buf, static_cast<std::size_t>(n));
    // Caps the buffer at MAX_MESSAGE, so a runaway stream fails the call instead of growing
    // without bound.
    if (pending_.size() > MAX_MESSAGE) throw std::runtime_error(method + ": the browser's message is too long");
  }
}

void HeadlessChromium::open(const std::string& url) {
  // A new blank tab; each open() makes another and replaces session_, so later calls go to the
  // newest tab.
  const std::string target =
      _call("Target.createTarget", {{"url", "about:blank"}}, /*in_tab=*/false)["targetId"].get<std::string>();
  session_ = _call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, /*in_tab=*/false)["sessionId"]
                 .get<std::string>();
  _call("Page.enable", nlohmann::json::object());
  _call("Page.navigate", {{"url", url}});
  // The URL is JSON-encoded into a quoted JavaScript string; the check passes only when
  // location.href equals it exactly, so callers pass the form the browser reports.
  if (!wait_for("document.readyState === 'complete' && location.href === " + nlohmann::json(url).dump(), 30)) {
    throw std::runtime_error("the page did not load: " + url);
  }
}

nlohmann::json HeadlessChromium::evaluate(const std::string& expression) {
  // returnByValue returns the value as JSON rather than a handle to a remote object; awaitPromise
  // waits for a returned promise to settle.
  const nlohmann::json r =
      _call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r.contains("exceptionDetails")) throw std::runtime_error("in the page: " + r["exceptionDetails"].dump());
  // An undefined result has no value field and gives JSON null.
  return r["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::wait_for(const std::string& expression, double timeout_s) {
  return eventually(
      [&] {
        try {
          // Boolean() coerces the value, so the comparison with true holds for any truthy
          // expression.
          return evaluate("Boolean(" + expression + ")") == true;
        } catch (const std::runtime_error&) {
          return false;  // a navigation took the page's context away; ask again
        }
      },
      timeout_s, 0.2);
}

void HeadlessChromium::screenshot(const fs::path& png) {
  const nlohmann::json r = _call("Page.captureScreenshot", {{"format", "png"}});
  // The protocol sends the PNG as Base64 in "data"; the decoded bytes are written to `png`.
  write_file(png, base64_decode(r["data"].get<std::string>()));
}

std::string HeadlessChromium::output() const {
  std::error_code ec;
  const fs::path out = home_.path() / "output.txt";
  if (!fs::exists(out, ec)) return "";
  const std::string all = read_file(out);
  // Keeps only the last 4000 characters: a 10000-character log yields characters 6000 to 9999.
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace quildo::testing
