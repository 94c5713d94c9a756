// SPDX-License-Identifier: Apache-2.0
// Logging: three size-rotated files in the log folder.
//
//   system.log  records of the default logger at warning level or above, and everything written
//               to the standard-error stream; created on its first record.
//   access.log  one line per answered request.
//   error.log   every record of the log operations below, the bus's and the tasks' lines:
//               "LEVEL [timestamp] CONTEXT message", with a traceback where asked.
//
// Every file masks access tokens (mask_secrets) and then escapes control characters
// (escape_controls): arguments and access-log lines whole, messages except for the line breaks
// before indented continuation lines. No record can fill a file with one value or one line: an
// argument keeps its first MAX_LOG_VALUE_BYTES bytes and every line written its first
// MAX_LOG_LINE_BYTES, each with the full length noted ("...(921000 bytes)").
//
// Messages use brace placeholders: "{}" the next positional argument, "{0}" by index, "{name}"
// a named argument (log::kw), "!r" before the closing brace for the quoted form, "{{" and "}}"
// for single braces. A message that cannot be formatted is written with ": unable to format: "
// and the reason appended. Before init() has run, nothing is written anywhere.
//
// All operations may be called from any thread; each file writes a record whole under its own
// lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quildo::log {

inline constexpr int LEVEL_DEBUG = 10;
inline constexpr int LEVEL_INFO = 20;
inline constexpr int LEVEL_WARNING = 30;
inline constexpr int LEVEL_ERROR = 40;
inline constexpr int LEVEL_CRITICAL = 50;

inline constexpr std::uintmax_t KILOBYTE = 1024;
inline constexpr std::uintmax_t MEGABYTE = 1024 * KILOBYTE;
inline constexpr std::uintmax_t MAX_LOG_FILE_SIZE = 5 * MEGABYTE;
inline constexpr int LOG_BACKUP_COUNT = 5;

// The most bytes of one argument that reach a record; the rest is left out.
inline constexpr std::size_t MAX_LOG_VALUE_BYTES = KILOBYTE;
// The most bytes of one line of a file, the note of a cut included.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 8 * KILOBYTE;

// The note that follows a value or line cut from `full_bytes` bytes: "...(921000 bytes)".
std::string cut_note(std::size_t full_bytes);

// Every line of `text` longer than `max_bytes` cut to fit together with its cut_note, never inside
// a UTF-8 character.
std::string cut_lines(std::string_view text, std::size_t max_bytes = MAX_LOG_LINE_BYTES);

// One value for a placeholder: its plain text (control characters escaped) and its quoted (repr)
// form, of a text's first MAX_LOG_VALUE_BYTES bytes (then with its cut_note).
class Arg {
 public:
  Arg(const char* s) : Arg(std::string_view(s == nullptr ? "None" : s)) {}
  Arg(std::string_view s);
  Arg(const std::string& s) : Arg(std::string_view(s)) {}
  Arg(const std::filesystem::path& p) : Arg(std::string_view(p.string())) {}
  Arg(bool b) : text_(b ? "True" : "False"), repr_(text_) {}
  Arg(std::nullptr_t) : text_("None"), repr_(text_) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v) : text_(std::to_string(v)), repr_(text_) {}
  Arg(double v);

  const std::string& str() const { return text_; }
  const std::string& repr() const { return repr_; }

 private:
  std::string text_;
  std::string repr_;
};

// A named argument for "{name}".
struct Kw {
  std::string name;
  Arg value;
};
inline Kw kw(std::string name, Arg value) { return Kw{std::move(name), std::move(value)}; }

// The quoted form of a text, as a Python repr writes it ('it''s' style quoting and escapes).
std::string quote(std::string_view s);

// The formatted message; on any formatting failure the message unchanged followed by
// ": unable to format: " and the reason.
std::string safe_format(std::string_view message, const std::vector<Arg>& args, const std::vector<Kw>& kwargs = {});

// Name of a level: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" or "Level N".
std::string level_name(int level);

// Sets up the three files in `folder` (created when missing). `level` filters error.log and
// access.log. With `capture_stderr`, the standard-error stream is redirected into system.log.
// Calling init again replaces the earlier setup (tests do this with a fresh folder).
void init(const std::filesystem::path& folder, int level = LEVEL_DEBUG, bool capture_stderr = true);
// Writes one line (masked and escaped like the files) to the standard-error stream that the process
// started with, even after init() captured it: for the reason a process cannot go on.
void console_error(std::string_view text);
// Closes the files; the log operations write nothing afterwards. Standard error stays captured.
void shutdown();
bool initialized();
int current_level();
// Changes the level of error.log and access.log.
void set_level(int level);

// Writes one finished record to error.log (when `level` passes) and to every error sink.
// `traceback` is appended on the next lines when not empty.
void write(int level, std::string_view ctx, std::string_view text, std::string_view traceback = {});
// Writes one line to access.log at info level, after masking access tokens.
void access(std::string_view line);
// The process-wide default logger: records at warning level or above reach system.log.
void default_logger(int level, std::string_view text);

// A second sink of the error log (the crash-report service). Called for every record that passes
// the level, on the logging thread. Sinks are kept until shutdown().
using ErrorSink =
    std::function<void(int level, const std::string& ctx, const std::string& message, const std::string& traceback)>;
void add_error_sink(ErrorSink sink);

// The local time as both log files write it, "15/Dec/2026:10:53:23", whatever the locale.
std::string timestamp();

// The traceback text of the exception being handled ("" when none): its type and message.
std::string current_traceback();

// Masks every "access_token=<value>" in a line: the value up to "&", a blank, a line break or the
// end becomes the mask. The name and its "=" are recognised in any letter case and with any of
// their characters written as a "%XX" escape ("access%5Ftoken=", "ACCESS_TOKEN%3D").
std::string mask_secrets(std::string_view line);

// How escape_controls() treats line breaks and tabs.
enum class EscapeMode {
  all,                 // every control character is escaped: text from outside, one-line records
  keep_continuations,  // a line break stays when an indented line follows (tracebacks, lists)
  keep_lines,          // line breaks and tabs stay (the process's own standard-error output)
};
// `text` with every character below U+0020 and DEL written as "\n", "\r", "\t" or "\xNN"
// (except as `mode` says), and the bytes of the C1 controls, the line and paragraph separators, the
// bidirectional controls and of ill-formed UTF-8 as "\xNN" each (escape_text), so that nothing from
// outside can start a line of its own, reach a terminal as a control sequence or turn a log
// viewer's text around. Well-formed UTF-8 otherwise stays.
std::string escape_controls(std::string_view text, EscapeMode mode);
inline constexpr std::string_view SECRET_NAME = "access_token";
inline constexpr std::string_view SECRET_MASK = "********-****-****-****-************";

namespace detail {
inline void collect(std::vector<Arg>&, std::vector<Kw>&) {}
template <class T, class... R>
void collect(std::vector<Arg>& args, std::vector<Kw>& kwargs, T&& first, R&&... rest) {
  if constexpr (std::same_as<std::remove_cvref_t<T>, Kw>) {
    kwargs.push_back(std::forward<T>(first));
  } else {
    args.emplace_back(std::forward<T>(first));
  }
  collect(args, kwargs, std::forward<R>(rest)...);
}
void emit(int level, std::string_view message, std::string_view ctx, const std::vector<Arg>& args,
          const std::vector<Kw>& kwargs, bool traceback);
}  // namespace detail

template <class... A>
void log(int level, std::string_view message, std::string_view ctx, A&&... a) {
  if (!initialized()) return;
  std::vector<Arg> args;
  std::vector<Kw> kwargs;
  detail::collect(args, kwargs, std::forward<A>(a)...);
  detail::emit(level, message, ctx, args, kwargs, false);
}
template <class... A>
void info(std::string_view message, std::string_view ctx, A&&... a) {
  log(LEVEL_INFO, message, ctx, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view message, std::string_view ctx, A&&... a) {
  log(LEVEL_WARNING, message, ctx, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view message, std::string_view ctx, A&&... a) {
  log(LEVEL_ERROR, message, ctx, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view message, std::string_view ctx, A&&... a) {
  log(LEVEL_DEBUG, message, ctx, std::forward<A>(a)...);
}
// Like error(), with the traceback of the exception being handled appended.
template <class... A>
void exception(std::string_view message, std::string_view ctx, A&&... a) {
  if (!initialized()) return;
  std::vector<Arg> args;
  std::vector<Kw> kwargs;
  detail::collect(args, kwargs, std::forward<A>(a)...);
  detail::emit(LEVEL_ERROR, message, ctx, args, kwargs, true);
}

}  // namespace quildo::log
