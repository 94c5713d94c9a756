// SPDX-License-Identifier: Apache-2.0
#include "core/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/log_sink.hpp"
#include "core/log_stream.hpp"
#include "core/text.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"

namespace quildo::log {

// ---- argument forms -----------------------------------------------------------------------

std::string quote(std::string_view s) {
  // The text is double-quoted only when it holds a single quote and no double quote. For example,
  // it's becomes "it's", while a"b and plain text stay single-quoted.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const bool double_quoted = has_single && !has_double;
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(double_quoted ? '"' : '\'');
  // The chosen delimiter is also the quote character passed to be backslashed, so only that quote
  // needs escaping inside.
  append_escaped(out, s, {.backslashed = double_quoted ? "\\\"" : "\\'", .named_controls = true, .keep_utf8 = true});
  out.push_back(double_quoted ? '"' : '\'');
  return out;
}

// For example, 5000 gives "...(5000 bytes)", the same note for a cut line and for a cut argument.
std::string cut_note(std::size_t full_bytes) { return "...(" + std::to_string(full_bytes) + " bytes)"; }

// Cuts every line longer than max_bytes on its own and keeps the line breaks. A cut line keeps a
// UTF-8 prefix plus the note. With max_bytes 20, a 30-byte line gets the 13-byte note "...(30
// bytes)" after at most 7 bytes of text.
std::string cut_lines(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() <= max_bytes) {
      out.append(line);
    } else {
      const std::string note = cut_note(line.size());
      // When the note alone is longer than max_bytes, the prefix is empty and only the note
      // remains, so that line may exceed max_bytes.
      out.append(utf8_prefix(line, max_bytes > note.size() ? max_bytes - note.size() : 0));
      out += note;
    }
    // The segment after the last newline, or the whole text if there is none, ends the loop. An
    // empty text therefore gives an empty result.
    if (end == std::string_view::npos) return out;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
}

// Keeps at most MAX_LOG_VALUE_BYTES as a UTF-8 prefix. str() gets every control escaped and repr()
// gets the quoted form. When something was dropped, both end with a note giving the full length.
Arg::Arg(std::string_view s) {
  const std::string_view kept = utf8_prefix(s, MAX_LOG_VALUE_BYTES);
  text_ = escape_controls(kept, EscapeMode::all);
  repr_ = quote(kept);
  if (kept.size() < s.size()) {
    const std::string note = cut_note(s.size());
    text_ += note;
    repr_ += note;
  }
}

// NaN and infinities are spelled out. Other values use to_chars' shortest round-trip form, and a
// result with neither '.' nor 'e' gains ".0", so 2 prints as "2.0" while 1e+20 stays as it is.
Arg::Arg(double v) {
  if (std::isnan(v)) {
    text_ = "nan";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "inf" : "-inf";
  } else {
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    text_.assign(buf.data(), res.ptr);
    if (text_.find_first_of(".e") == std::string::npos) text_ += ".0";
  }
  repr_ = text_;
}

// ---- formatting ---------------------------------------------------------------------------

namespace {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes a "!r" or "!s" conversion off `field`; true for "!r" (the value's repr).
bool take_conversion(std::string_view& field) {
  const std::size_t bang = field.find('!');
  if (bang == std::string_view::npos) return false;
  const std::string_view conv = field.substr(bang + 1);
  field = field.substr(0, bang);
  if (conv == "r") return true;
  if (conv == "s") return false;
  if (conv.empty()) throw FormatError("unmatched '{' in format field");
  throw FormatError("Unknown conversion specifier " + std::string(conv));
}

// The values of the fields of one message, in order: "{}" numbers them itself, "{0}" by hand (one
// message uses one of the two), "{name}" names a keyword argument.
class FieldValues {
 public:
  FieldValues(const std::vector<Arg>& args, const std::vector<Kw>& kwargs) : args_(args), kwargs_(kwargs) {}

  // An empty field takes the next automatic index and a digits-only field a manual one; one
  // message may not mix them. For example, "{} {1}" fails at the second field. Any other field is
  // looked up as a keyword name.
  const Arg& of(std::string_view field) {
    if (field.empty()) {
      if (used_manual_) throw FormatError("cannot switch from manual to automatic field numbering");
      used_auto_ = true;
      const std::size_t idx = auto_index_++;
      if (idx >= args_.size()) {
        throw FormatError("Replacement index " + std::to_string(idx) + " out of range for positional args tuple");
      }
      return args_[idx];
    }
    if (all_digits(field)) {
      if (used_auto_) throw FormatError("cannot switch from automatic to manual field numbering");
      used_manual_ = true;
      std::size_t idx = 0;
      // A number too large for size_t sets ec and is reported as out of range, like an index past
      // the last argument.
      auto res = std::from_chars(field.data(), field.data() + field.size(), idx);
      if (res.ec != std::errc() || idx >= args_.size()) {
        throw FormatError("Replacement index " + std::string(field) + " out of range for positional args tuple");
      }
      return args_[idx];
    }
    const Arg* value = nullptr;
    // The loop does not stop at the first match, so when a name is repeated the last keyword
    // argument wins.
    for (const Kw& k : kwargs_) {
      if (k.name == field) value = &k.value;
    }
    if (value == nullptr) throw FormatError(quote(field));
    return *value;
  }

 private:
  const std::vector<Arg>& args_;
  const std::vector<Kw>& kwargs_;
  std::size_t auto_index_ = 0;
  bool used_auto_ = false;
  bool used_manual_ = false;
};

// Copies text byte by byte: doubled braces become one literal brace, and a single '{' opens a
// field that runs to the next '}'. Any malformed input raises FormatError.
std::string format_or_throw(std::string_view message, const std::vector<Arg>& args, const std::vector<Kw>& kwargs) {
  std::string out;
  out.reserve(message.size() + 16);
  FieldValues values(args, kwargs);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '}') {
      if (i + 1 < message.size() && message[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      throw FormatError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < message.size() && message[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    const std::size_t close = message.find('}', i + 1);
    if (close == std::string_view::npos) {
      // The error wording depends on position: a '{' that is the last character reports a single
      // '{', while anything else left open reports the missing '}'.
      if (message.find('{', i + 1) == std::string_view::npos && i + 1 == message.size()) {
        throw FormatError("Single '{' encountered in format string");
      }
      throw FormatError("expected '}' before end of string");
    }
    std::string_view field = message.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) throw FormatError("unexpected '{' in field name");
    const bool quoted = take_conversion(field);
    // The conversion is stripped first, so "{x!r:>5}" fails earlier as an unknown conversion
    // "r:>5"; only a spec without '!' such as "{x:>5}" reaches this check.
    if (field.find(':') != std::string_view::npos) throw FormatError("options after ':' in a field are not supported");
    const Arg& value = values.of(field);
    out += quoted ? value.repr() : value.str();
    // Moves to the closing brace; the loop's ++i then steps past it.
    i = close;
  }
  return out;
}

}  // namespace

// Any formatting error keeps the raw message and adds the reason. For example, "a {" becomes "a {:
// unable to format: Single '{' encountered in format string".
std::string safe_format(std::string_view message, const std::vector<Arg>& args, const std::vector<Kw>& kwargs) {
  try {
    return format_or_throw(message, args, kwargs);
  } catch (const std::exception& e) {
    return std::string(message) + ": unable to format: " + e.what();
  }
}

// Levels without a name print their number, e.g. 25 as "Level 25".
std::string level_name(int level) {
  switch (level) {
    case LEVEL_DEBUG:
      return "DEBUG";
    case LEVEL_INFO:
      return "INFO";
    case LEVEL_WARNING:
      return "WARNING";
    case LEVEL_ERROR:
      return "ERROR";
    case LEVEL_CRITICAL:
      return "CRITICAL";
    default:
      return "Level " + std::to_string(level);
  }
}

// ---- masking ------------------------------------------------------------------------------

namespace {

char lower_ascii_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of SECRET_NAME and "=" when they begin at `at`, each character written as itself or as
// a "%XX" escape, letters in any case; npos when they do not.
std::size_t match_secret_name(std::string_view line, std::size_t at) {
  static constexpr std::string_view WANTED = "access_token=";
  // Ties the hard-coded spelling to SECRET_NAME, so a change to the name cannot silently leave
  // this matcher behind.
  static_assert(WANTED.substr(0, WANTED.size() - 1) == SECRET_NAME);
  std::size_t j = at;
  for (const char wanted : WANTED) {
    if (j >= line.size()) return std::string_view::npos;
    char got = line[j];
    std::size_t width = 1;
    // A '%' counts as an escape only when two hex digits follow. The decoded byte is compared and
    // the escape takes three bytes toward the returned end.
    if (got == '%' && j + 2 < line.size()) {
      const int high = hex_digit_value(line[j + 1]);
      const int low = hex_digit_value(line[j + 2]);
      if (high >= 0 && low >= 0) {
        got = static_cast<char>(high * 16 + low);
        width = 3;
      }
    }
    // Only the read byte is lower-cased, since WANTED itself is lower case, so any mix of upper
    // and lower case matches.
    if (lower_ascii_char(got) != wanted) return std::string_view::npos;
    j += width;
  }
  return j;
}

bool ends_secret_value(char c) { return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Only bytes 'a', 'A' or '%' can begin the name, so the search starts there. Each value after a
// matched name is replaced by SECRET_MASK up to the next delimiter. For example,
// "x?access_token=abc&y=1" becomes "x?access_token=" + SECRET_MASK + "&y=1". A name with an empty
// value is copied unchanged.
std::string mask_secrets(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;   // first byte not yet copied
  std::size_t scan = 0;  // where to look for the next name
  while (true) {
    std::size_t hit = std::string_view::npos;
    std::size_t value = std::string_view::npos;
    for (std::size_t i = line.find_first_of("aA%", scan); i != std::string_view::npos;
         i = line.find_first_of("aA%", i + 1)) {
      value = match_secret_name(line, i);
      if (value != std::string_view::npos) {
        hit = i;
        break;
      }
    }
    if (hit == std::string_view::npos) break;
    // The value runs to the next parameter or blank: a quote, a dot or an escape inside it is
    // still part of the secret.
    std::size_t end = value;
    while (end < line.size() && !ends_secret_value(line[end])) ++end;
    out.append(line.substr(pos, value - pos));
    if (end > value) out += SECRET_MASK;
    pos = end;
    // The next search starts after the value, or just after the '=' when the value was empty, so
    // the same name is never matched twice.
    scan = end > value ? end : value;
  }
  out.append(line.substr(pos));
  return out;
}

std::string escape_controls(std::string_view text, EscapeMode mode) {
  static constexpr EscapeStyle STYLE{.named_controls = true, .keep_utf8 = true};
  // Whether the line break or tab at `i` stays as it is.
  auto kept = [&text, mode](std::size_t i) {
    const char c = text[i];
    switch (mode) {
      case EscapeMode::all:
        return false;
      case EscapeMode::keep_lines:
        return c == '\n' || c == '\t';
      case EscapeMode::keep_continuations:
        // A line break stays when the next line is indented (a traceback, a list under a
        // message): such a line can never pass for a record of its own, which starts with its
        // level name. So does the tab that indents it.
        if (c == '\n') return i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t');
        return c == '\t' && i > 0 && text[i - 1] == '\n';
    }
    return false;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Only newlines and tabs are visited. Each kept one ends a segment that is escaped, and the raw
  // character is then written after it.
  for (std::size_t i = text.find_first_of("\n\t"); i != std::string_view::npos; i = text.find_first_of("\n\t", i + 1)) {
    if (!kept(i)) continue;
    append_escaped(out, text.substr(start, i - start), STYLE);
    out.push_back(text[i]);
    start = i + 1;
  }
  append_escaped(out, text.substr(start), STYLE);
  return out;
}

// ---- timestamp -----------------------------------------------------------------------------

std::string timestamp() {
  // Builds day/month/year:hour:minute:second in local time with an English month abbreviation. The
  // % 12 keeps the array index in range.
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  const std::tm tm = local_time(now);
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%02d/%s/%04d:%02d:%02d:%02d", tm.tm_mday, MONTHS[tm.tm_mon % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf.data();
}

// ---- traceback ----------------------------------------------------------------------------

std::string current_traceback() {
  // Outside a catch handler there is no current exception, and the traceback is empty.
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  std::string type_name = "unknown exception";
  // The C++ ABI reports the thrown type's mangled name. It is demangled into a malloc'd buffer
  // freed by free, and the mangled name is kept when demangling fails.
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                     std::free);
    type_name = (status == 0 && demangled) ? demangled.get() : t->name();
  }
  std::string what;
  // Rethrowing is the only way to read what(). Exceptions not derived from std::exception leave
  // the message empty, and only the type name is shown.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The second line is indented, so keep_continuations in write() keeps it as part of the same
  // record.
  std::string out = "Traceback (most recent call last):\n  ";
  out += type_name;
  if (!what.empty()) out += ": " + what;
  return out;
}

// ---- process-wide state -------------------------------------------------------------------

namespace {

// One instance per init(). The three files and the sink list live as long as any holder of the
// shared_ptr.
struct State {
  std::filesystem::path folder;
  std::atomic<int> level{LEVEL_DEBUG};
  std::unique_ptr<RotatingFileSink> system_log;
  std::unique_ptr<RotatingFileSink> access_log;
  std::unique_ptr<RotatingFileSink> error_log;
  std::mutex sinks_mutex;  // guards error_sinks
  std::vector<ErrorSink> error_sinks;
};

std::mutex g_state_mutex;  // guards g_state
// Callers copy the pointer under the mutex and then work without it. A shutdown() during a write
// only drops the global reference, while the writer's copy keeps the sinks alive.
std::shared_ptr<State> g_state;

std::shared_ptr<State> state() {
  std::lock_guard<std::mutex> guard(g_state_mutex);
  return g_state;
}

// Standard-error capture: fd 2 is redirected into a pipe whose reader hands each chunk to
// system.log as one record.
struct StderrCapture {
  std::mutex mutex;  // guards started
  bool started = false;
  // The standard-error stream as the process received it (a terminal, a service manager's log),
  // kept for the few lines that must reach the person who started the process.
  std::atomic<int> original_fd{STDERR_FILENO};
};
StderrCapture g_stderr;

// Each successful read is one system.log record, which may hold part of a line or several lines.
// One trailing newline is dropped, since the sink writes the record as a whole. EOF or a read
// error ends the thread.
void read_stderr(int fd) {
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view text(buf.data(), static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (auto s = state()) {
      try {
        // Secrets are masked before escaping, line breaks and tabs are kept, and each line is
        // length-capped.
        s->system_log->write(cut_lines(escape_controls(mask_secrets(text), EscapeMode::keep_lines)));
      } catch (...) {
        // a failure to write captured output is ignored; the buffer is dropped all the same
      }
    }
  }
}

// Runs at most once per process, even across several init() calls. stderr is flushed first so text
// already buffered reaches the original target, then switched to line buffering so each line
// reaches the pipe promptly.
void start_stderr_capture() {
  std::lock_guard<std::mutex> guard(g_stderr.mutex);
  if (g_stderr.started) return;
  std::fflush(stderr);
  const std::optional<StderrRedirect> redirect = redirect_stderr();
  if (!redirect) return;
  // A valid original descriptor is kept for console_error(); when it is missing, the default
  // STDERR_FILENO stays.
  if (redirect->original_fd >= 0) g_stderr.original_fd = redirect->original_fd;
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // The reader lives as long as the process: standard error may be written until the very end.
  std::thread([fd = redirect->read_fd] {
    name_this_thread("STDERR");
    guard_thread_body("STDERR", [fd] { read_stderr(fd); });
  }).detach();
  g_stderr.started = true;
}

}  // namespace

// Creates the folder and installs a fresh state, replacing any earlier one along with its error
// sinks. The state is published before capture starts, so the reader thread finds a system log.
void init(const std::filesystem::path& folder, int level, bool capture_stderr) {
  std::filesystem::create_directories(folder);
  auto s = std::make_shared<State>();
  s->folder = folder;
  s->level = level;
  s->system_log = std::make_unique<RotatingFileSink>(folder / "system.log", /*delay=*/true);
  s->access_log = std::make_unique<RotatingFileSink>(folder / "access.log", /*delay=*/false);
  s->error_log = std::make_unique<RotatingFileSink>(folder / "error.log", /*delay=*/false);
  {
    std::lock_guard<std::mutex> guard(g_state_mutex);
    g_state = std::move(s);
  }
  if (capture_stderr) start_stderr_capture();
}

void shutdown() {
  std::lock_guard<std::mutex> guard(g_state_mutex);
  // Later writes, accesses and sink registrations see no state and do nothing until init() runs
  // again.
  g_state.reset();
}

bool initialized() { return state() != nullptr; }

// Writes straight to the descriptor saved before capture, so the text reaches the terminal or
// service log instead of system.log. It retries on EINTR and partial writes, and gives up silently
// on any other failure.
void console_error(std::string_view text) {
  std::string line = cut_lines(escape_controls(mask_secrets(text), EscapeMode::keep_continuations));
  line.push_back('\n');
  const int fd = g_stderr.original_fd.load();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int current_level() {
  auto s = state();
  return s ? s->level.load() : LEVEL_DEBUG;
}

void set_level(int level) {
  if (auto s = state()) s->level = level;
}

// A record below the current level, or logged with no state, is dropped. The context is
// upper-cased and escaped entirely, and the traceback follows on its own lines. Sinks receive the
// level, context, message and traceback separately, each line-capped.
void write(int level, std::string_view ctx, std::string_view text, std::string_view traceback) {
  auto s = state();
  if (!s || level < s->level) return;
  std::string upper_ctx(ctx);
  for (char& c : upper_ctx) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string name = level_name(level);
  // Names shorter than five characters are padded, so "INFO" becomes "INFO " and the timestamps
  // line up with "ERROR" and "DEBUG".
  if (name.size() < 5) name.resize(5, ' ');
  // Secrets are masked before anything is escaped, so that an escape can never split a name.
  const std::string message = escape_controls(mask_secrets(text), EscapeMode::keep_continuations);
  const std::string trace = escape_controls(mask_secrets(traceback), EscapeMode::keep_continuations);
  std::string line = name + " [" + timestamp() + "] " + escape_controls(upper_ctx, EscapeMode::all) + " " + message;
  if (!trace.empty()) {
    line += "\n";
    line += trace;
  }
  try {
    s->error_log->write(cut_lines(line));
  } catch (...) {
    // the error log itself failing must not take the caller down
  }
  // The sinks are copied under the lock and called without it, so a sink that itself logs or calls
  // add_error_sink does not deadlock. A sink that throws is skipped.
  std::vector<ErrorSink> sinks;
  {
    std::lock_guard<std::mutex> guard(s->sinks_mutex);
    sinks = s->error_sinks;
  }
  for (const ErrorSink& sink : sinks) {
    try {
      sink(level, upper_ctx, cut_lines(message), cut_lines(trace));
    } catch (...) {
    }
  }
}

void access(std::string_view line) {
  auto s = state();
  // Access lines are treated as INFO, so a level above INFO drops them. Every control character is
  // escaped, keeping one request per line.
  if (!s || LEVEL_INFO < s->level) return;
  try {
    s->access_log->write(cut_lines(escape_controls(mask_secrets(line), EscapeMode::all)));
  } catch (...) {
  }
}

void default_logger(int level, std::string_view text) {
  auto s = state();
  // Ignores the configurable level and keeps only WARNING and above.
  if (!s || level < LEVEL_WARNING) return;
  try {
    s->system_log->write(cut_lines(escape_controls(mask_secrets(text), EscapeMode::keep_continuations)));
  } catch (...) {
  }
}

// Without an initialized log the sink is discarded, and a later init() starts with an empty list.
void add_error_sink(ErrorSink sink) {
  if (auto s = state()) {
    std::lock_guard<std::mutex> guard(s->sinks_mutex);
    s->error_sinks.push_back(std::move(sink));
  }
}

namespace detail {
// The level is checked before formatting, so a suppressed record costs no formatting. The
// traceback is taken here, while the caller's handler is still active.
void emit(int level, std::string_view message, std::string_view ctx, const std::vector<Arg>& args,
          const std::vector<Kw>& kwargs, bool traceback) {
  auto s = state();
  if (!s || level < s->level) return;
  write(level, ctx, safe_format(message, args, kwargs), traceback ? current_traceback() : std::string());
}
}  // namespace detail

}  // namespace quildo::log
