// SPDX-License-Identifier: Apache-2.0
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log_sink.hpp"
#include "support/test_support.hpp"

namespace quildo::log {
namespace {

using quildo::testing::read_file;
using quildo::testing::TempDir;

// The reason after ": unable to format: " is compared word for word, so changing any of those
// texts breaks these cases. In "Editing: {!r}, {}" one argument fills only index 0, so the second
// "{}" asks for index 1 and the whole message comes back unchanged with the reason. "{!r}" of
// "it's" uses double quotes because the text holds a single quote and no double quote. With both
// kinds present it falls back to single quotes and escapes the single quote. 1.0 prints as "1.0",
// keeping its decimal point.
TEST(SafeFormat, Placeholders) {
  struct Case {
    std::string message;
    std::vector<Arg> args;
    std::vector<Kw> kwargs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {}, "plain"},
      {"{} and {}", {"a", 2}, {}, "a and 2"},
      {"{1}{0}{1}", {"x", "y"}, {}, "yxy"},
      {"{name}={value!r}", {}, {kw("name", "k"), kw("value", "v")}, "k='v'"},
      {"{!r}", {"it's"}, {}, "\"it's\""},
      {"{!r}", {"tab\there\\"}, {}, "'tab\\there\\\\'"},
      {"{0!r}", {"both ' and \""}, {}, "'both \\' and \"'"},
      {"{{x}}", {}, {}, "{x}"},
      {"{} {}", {true, nullptr}, {}, "True None"},
      {"{}", {1.0}, {}, "1.0"},
      {"{}", {0.25}, {}, "0.25"},
      {"Editing: {!r}, {}",
       {"f.docx"},
       {},
       "Editing: {!r}, {}: unable to format: Replacement index 1 out of range for positional args tuple"},
      {"no args {}",
       {},
       {},
       "no args {}: unable to format: Replacement index 0 out of range for positional args tuple"},
      {"{missing}", {}, {}, "{missing}: unable to format: 'missing'"},
      {"{} {0}", {"a"}, {}, "{} {0}: unable to format: cannot switch from automatic to manual field numbering"},
      {"bad } brace", {}, {}, "bad } brace: unable to format: Single '}' encountered in format string"},
      {"open {", {}, {}, "open {: unable to format: Single '{' encountered in format string"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output; every message is checked, not just the first that
    // fails.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(safe_format(c.message, c.args, c.kwargs), c.expected);
  }
}

// The value runs to "&", a blank or the end, whatever it holds. So in "access_token='x'y\"z: not
// found" the quotes and colon are masked with it, and only " not found" stays. An empty value
// ("access_token=") has nothing to mask and stays as it is. The near misses add a letter, swap "_"
// for "-", use the non-hex escape "%5G" or leave "%3" unfinished.
TEST(MaskSecrets, EveryTokenIsMaskedWhole) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::string m(SECRET_MASK);
  const std::vector<Case> cases = {
      {"GET /quildo/oauth?access_token=abc-123&device_id=x HTTP/1.1",
       "GET /quildo/oauth?access_token=" + m + "&device_id=x HTTP/1.1"},
      // a dot inside the token no longer lets the rest reach the disk
      {"access_token=abc.def.ghi end", "access_token=" + m + " end"},
      {"a?access_token=one&b=2&access_token=two", "a?access_token=" + m + "&b=2&access_token=" + m},
      {"access_token=", "access_token="},
      {"nothing secret", "nothing secret"},
      // the name as a server decodes it: escapes anywhere in it, any letter case
      {"GET /?access%5Ftoken=s3cret HTTP/1.1", "GET /?access%5Ftoken=" + m + " HTTP/1.1"},
      {"GET /?ACCESS_TOKEN=s3cret&x=1", "GET /?ACCESS_TOKEN=" + m + "&x=1"},
      {"GET /?access_token%3Ds3cret", "GET /?access_token%3D" + m},
      {"GET /?%61ccess%5ftOkEn%3ds3cret", "GET /?%61ccess%5ftOkEn%3d" + m},
      // a quote, an escape or a stray byte inside the value does not end it
      {"GET /?access_token=ab\"cd-ef HTTP/1.1", "GET /?access_token=" + m + " HTTP/1.1"},
      {"Answering 404 to GET /quildo/access_token='x'y\"z: not found",
       "Answering 404 to GET /quildo/access_token=" + m + " not found"},
      {"access_token=a\x1b[2Jb&next", "access_token=" + m + "&next"},
      // near misses stay as they are
      {"access_tokens=abc access-token=abc access%5Gtoken=abc",
       "access_tokens=abc access-token=abc access%5Gtoken=abc"},
      {"access_token%3", "access_token%3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mask_secrets(c.line), c.expected);
  }
}

// With keep_continuations a line break stays only when a space or tab follows it. "ok\nERROR ..."
// and the trailing "end\n" are therefore escaped. In "a\tb\r\n c" the tab and CR are escaped, and
// the line break before " c" stays. keep_lines keeps line breaks and tabs but still escapes ESC.
TEST(EscapeControls, EveryControlCharacterFromOutsideIsEscaped) {
  struct Case {
    std::string text;
    EscapeMode mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain caf\xc3\xa9", EscapeMode::all, "plain caf\xc3\xa9"},
      {std::string("a\0b", 3), EscapeMode::all, "a\\x00b"},
      {"\x1b[31mred\x1b[0m\x07", EscapeMode::all, "\\x1b[31mred\\x1b[0m\\x07"},
      {"del\x7f cr\r lf\n tab\t", EscapeMode::all, "del\\x7f cr\\r lf\\n tab\\t"},
      {"x\x1f\x01", EscapeMode::all, "x\\x1f\\x01"},
      // a message keeps its indented continuation lines, never a line that could pass for a record
      {"Traceback:\n  Error: boom", EscapeMode::keep_continuations, "Traceback:\n  Error: boom"},
      {"errors:\n\t[line  3]: 'x'", EscapeMode::keep_continuations, "errors:\n\t[line  3]: 'x'"},
      {"ok\nERROR [forged] CLIENT  x", EscapeMode::keep_continuations, "ok\\nERROR [forged] CLIENT  x"},
      {"end\n", EscapeMode::keep_continuations, "end\\n"},
      {"a\tb\r\n c", EscapeMode::keep_continuations, "a\\tb\\r\n c"},
      {"out\nmore\tx\x1b", EscapeMode::keep_lines, "out\nmore\tx\\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_controls(c.text, c.mode), c.expected);
  }
}

// The bound is 1024 bytes. In "split character", 1023 'a' plus the two-byte é make 1025; a cut at
// 1024 would split é, so é is dropped whole and the note still says 1025. In "escapes kept", 1020
// 'a' plus six control-laden bytes make 1026; the first 1024 end after "2J" and are escaped, and
// the final two bytes go. For the JSON body the prefix {"a": " is 7 bytes, leaving 1017 'x'. The
// full length is 7 + 921600 + 2 = 921609.
TEST(LogArg, ALongValueKeepsItsStartAndNotesItsLength) {
  const std::string a1020(1020, 'a');
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  struct Case {
    std::string name;
    std::string value;
    std::string text;
    std::string repr;
  };
  const std::vector<Case> cases = {
      {"at the bound", a1024, a1024, "'" + a1024 + "'"},
      {"one past", a1024 + "b", a1024 + "...(1025 bytes)", "'" + a1024 + "'...(1025 bytes)"},
      // A character that the cut would split is left out whole.
      {"split character", a1023 + "\xC3\xA9", a1023 + "...(1025 bytes)", "'" + a1023 + "'...(1025 bytes)"},
      {"split control",
       a1023 + "\xC2\x9B"
               "2J",
       a1023 + "...(1027 bytes)", "'" + a1023 + "'...(1027 bytes)"},
      // What is kept is escaped like any value: the record is longer than the bound by the escapes
      // of the kept bytes, never by the rest of the value.
      {"escapes kept", a1020 + "\x1b[2J\x1b[", a1020 + "\\x1b[2J...(1026 bytes)",
       "'" + a1020 + "\\x1b[2J'...(1026 bytes)"},
      {"JSON body", "{\"a\": \"" + std::string(921600, 'x') + "\"}",
       "{\"a\": \"" + std::string(1017, 'x') + "...(921609 bytes)",
       "'{\"a\": \"" + std::string(1017, 'x') + "'...(921609 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value goes through the four routes a caller has: positional, quoted, named and as a
    // path. In the quoted form the note follows the closing quote.
    EXPECT_EQ(safe_format("{}", {c.value}), c.text);
    EXPECT_EQ(safe_format("{!r}", {c.value}), c.repr);
    EXPECT_EQ(safe_format("{v}", {}, {kw("v", c.value)}), c.text);
    EXPECT_EQ(safe_format("{}", {std::filesystem::path(c.value)}), c.text);
  }
}

// With a 24-byte bound, the note "...(30 bytes)" takes 13 bytes, so 11 'x' stay. For twenty é (40
// bytes) the note is also 13 bytes, and 11 bytes would end inside the sixth é, so 10 bytes (five
// é) are kept. Each line is cut on its own: "short" and "\tend" pass through, and empty lines
// survive.
TEST(CutLines, EveryLineFitsWithItsNote) {
  const std::string e20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string text;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(24, 'x'), std::string(24, 'x')},
      {std::string(30, 'x'), std::string(11, 'x') + "...(30 bytes)"},
      {"short\n" + std::string(30, 'x') + "\n\tend\n", "short\n" + std::string(11, 'x') + "...(30 bytes)\n\tend\n"},
      {"\n\n", "\n\n"},
      // 11 bytes would end inside the sixth é: five are kept.
      {e20, e20.substr(0, 10) + "...(40 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = cut_lines(c.text, 24);
    EXPECT_EQ(out, c.out);
    // An empty result means the output passed the same check the file tests use, bound included.
    EXPECT_EQ(quildo::testing::log_text_problem(out, 24), "");
  }
}

// The check that the file tests below and the hostile suite rely on: it must see what it is for.
TEST(LogTextProblem, FindsWhatATerminalOrViewerWouldActOn) {
  struct Case {
    std::string text;
    bool safe;
  };
  // Every case labelled with a control, separator, override, isolate, stray, cut, overlong,
  // surrogate or out-of-range byte sequence must be found. So must any line over 24 bytes, even
  // plain 'x'. Two 24-byte lines joined by a line break pass, because the bound is per line. Text
  // that merely spells an escape in backslashes passes.
  const std::vector<Case> cases = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC\n\t\xF0\x9F\x98\x80 \xC2\xA0\n", true},
      {"\\xc2\\x9b escaped is fine", true},
      {"raw esc \x1b[2J", false},
      {"cr\r", false},
      {"del\x7f", false},
      {"csi \xC2\x9B"
       "2J",
       false},
      {"line sep \xE2\x80\xA8", false},
      {"para sep \xE2\x80\xA9", false},
      {"override \xE2\x80\xAE", false},
      {"isolate \xE2\x81\xA6", false},
      {"stray \x80", false},
      {"cut \xE2\x82", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"past the end \xF4\x90\x80\x80", false},
      {std::string(25, 'x'), false},
      {std::string(24, 'x') + "\n" + std::string(24, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string problem = quildo::testing::log_text_problem(c.text, 24);
    // The problem text is printed on failure so a wrong verdict shows what was found.
    EXPECT_EQ(problem.empty(), c.safe) << problem;
  }
}

// TearDown runs before the fixture's members are destroyed, so shutdown() closes the files before
// TempDir removes the folder, and each test's init() starts from no setup.
class LogFiles : public ::testing::Test {
 protected:
  void TearDown() override { shutdown(); }
  TempDir dir_;
};

TEST_F(LogFiles, NothingIsWrittenBeforeInit) {
  // Ensures no earlier setup is active; info() then returns at its initialized() check, and no
  // file appears.
  shutdown();
  info("lost {}", "CLIENT  ", 1);
  EXPECT_FALSE(initialized());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "error.log"));
}

TEST_F(LogFiles, ErrorLogLayoutAndLevels) {
  // At warning level, info() and access() (written at info level) are filtered. Without
  // capture_stderr and with no default_logger record, system.log is never created. The five lines
  // are: warning, error, two traceback lines, and the custom level 45, which passes 30 and is
  // named "Level 45".
  init(dir_.path(), LEVEL_WARNING, false);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "error.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "access.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system.log"));  // created on its first record
  info("hidden", "CLIENT  ");
  access("GET / HTTP/1.1");
  warn("Editing {!r}", "monitor ", "a b");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    exception("failed {}", "UTIL ", 3);
  }
  log(45, "custom", "DB ");
  const std::string text = read_file(dir_ / "error.log");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 5u) << text;
  EXPECT_TRUE(all[0].starts_with("WARNING [")) << all[0];
  // The context is written in capitals, followed by a blank before the message: "monitor " becomes
  // "MONITOR  Editing".
  EXPECT_TRUE(all[0].ends_with("] MONITOR  Editing 'a b'")) << all[0];
  EXPECT_TRUE(all[1].starts_with("ERROR [")) << all[1];
  EXPECT_TRUE(all[1].ends_with("] UTIL  failed 3")) << all[1];
  EXPECT_EQ(all[2], "Traceback (most recent call last):");
  EXPECT_EQ(all[3], "  std::runtime_error: boom");
  EXPECT_TRUE(all[4].starts_with("Level 45 [")) << all[4];
  EXPECT_EQ(read_file(dir_ / "access.log"), "");  // requests are logged at info level
}

// "WARNING" and "ERROR" take no padding, while "INFO" gets one extra blank before " [". "CLIENT  "
// plus the separating blank gives three blanks before the message.
TEST_F(LogFiles, InfoLayoutPadsLevelName) {
  init(dir_.path(), LEVEL_DEBUG, false);
  info("==> Starting {}", "CLIENT  ", "Quildo");
  const std::string text = read_file(dir_ / "error.log");
  EXPECT_TRUE(text.starts_with("INFO  [")) << text;
  EXPECT_TRUE(text.ends_with("] CLIENT   ==> Starting Quildo\n")) << text;
}

// A default_logger record below warning level is dropped. One at warning reaches system.log even
// without capture_stderr, as the bare text, without level or timestamp.
TEST_F(LogFiles, AccessLogMasksAndDefaultLoggerFiltersBelowWarning) {
  init(dir_.path(), LEVEL_INFO, false);
  access("\"GET /quildo/oauth?access_token=secret-1&device_id=d HTTP/1.1\" 302");
  default_logger(LEVEL_INFO, "quiet");
  default_logger(LEVEL_WARNING, "Retry-After unreadable");
  EXPECT_EQ(read_file(dir_ / "access.log"),
            "\"GET /quildo/oauth?access_token=" + std::string(SECRET_MASK) + "&device_id=d HTTP/1.1\" 302\n");
  EXPECT_EQ(read_file(dir_ / "system.log"), "Retry-After unreadable\n");
}

// The debug record fails the info level and never reaches the sink. The sink gets the context in
// capitals and the formatted message. The check straight after error() relies on the sink having
// been called before error() returns.
TEST_F(LogFiles, ErrorSinksSeeRecordsThatPassTheLevel) {
  init(dir_.path(), LEVEL_INFO, false);
  std::vector<std::string> seen;
  add_error_sink([&](int level, const std::string& ctx, const std::string& msg, const std::string&) {
    seen.push_back(std::to_string(level) + "|" + ctx + "|" + msg);
  });
  debug("dropped", "DB ");
  error("kept {}", "db ", 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "40|DB |kept 1");
}

TEST_F(LogFiles, RecordsOfManyThreadsNeverInterleave) {
  init(dir_.path(), LEVEL_DEBUG, false);
  std::vector<std::thread> threads;
  const std::string payload(200, 'x');
  // Four threads of 200 records each: any interleaved write would cut a line short of the 200-'x'
  // payload or change the count from 800.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) info("{} {}", "CLIENT  ", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(dir_ / "error.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.ends_with(payload)) << line;
  }
  EXPECT_EQ(count, 800);
}

// error.log gets seven lines: one each from debug, error, warn and write, plus three from
// exception (record, "Traceback ..." and the indented type line). all[3] is the exception's own
// record, left unchecked. The exception message's "\nINFO" has no indent, so it is escaped instead
// of starting a line. Masking runs before escaping: in access.log the value after
// "access_token%3D" runs to the blank, so the ESC inside it vanishes into the mask.
TEST_F(LogFiles, EveryFileMasksThenEscapesAtEveryLevel) {
  init(dir_.path(), LEVEL_DEBUG, false);
  std::vector<std::string> sunk;
  add_error_sink([&](int, const std::string&, const std::string& msg, const std::string&) { sunk.push_back(msg); });
  const std::string m(SECRET_MASK);
  const std::string hostile_origin = "https://x.example\x1b]0;pwn\x07\nERROR [forged]";
  debug("Answering {} to {} {}", "CLIENT  ", 404, "GET", "/quildo/access_token=abc-123");
  error("Origin validation failed. {}", "CLIENT  ", hostile_origin);
  warn("Origin {!r} refused", "CLIENT  ", hostile_origin);
  try {
    throw std::runtime_error("bad ACCESS%5FTOKEN=zzz\nINFO [forged]");
  } catch (...) {
    exception("Request failed", "CLIENT  ");
  }
  write(LEVEL_INFO, "BUS ", "line from the bus with access_token=qq\x1b");
  access("127.0.0.1 \"GET /quildo/status?access_token%3Dabc\x1b[2J HTTP/1.1\" 200");
  default_logger(LEVEL_WARNING, "Retry-After 'access_token=rr' \x07");

  const std::string error_log = read_file(dir_ / "error.log");
  std::istringstream lines(error_log);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 7u) << error_log;
  EXPECT_TRUE(all[0].ends_with("Answering 404 to GET /quildo/access_token=" + m)) << all[0];
  EXPECT_TRUE(all[1].ends_with("Origin validation failed. https://x.example\\x1b]0;pwn\\x07\\nERROR [forged]"))
      << all[1];
  EXPECT_TRUE(all[2].ends_with("Origin 'https://x.example\\x1b]0;pwn\\x07\\nERROR [forged]' refused")) << all[2];
  EXPECT_EQ(all[4], "Traceback (most recent call last):");
  EXPECT_EQ(all[5], "  std::runtime_error: bad ACCESS%5FTOKEN=" + m + "\\nINFO [forged]");
  EXPECT_TRUE(all[6].ends_with("line from the bus with access_token=" + m)) << all[6];
  for (const std::string& l : all) {
    EXPECT_EQ(l.find_first_of("\x1b\x07\r"), std::string::npos) << l;
    EXPECT_EQ(l.find("abc-123"), std::string::npos) << l;
    EXPECT_EQ(l.find("zzz"), std::string::npos) << l;
  }
  EXPECT_EQ(read_file(dir_ / "access.log"), "127.0.0.1 \"GET /quildo/status?access_token%3D" + m + " HTTP/1.1\" 200\n");
  // The value "rr'" runs to the blank and is masked, and the BEL after it is escaped to "\\x07".
  EXPECT_EQ(read_file(dir_ / "system.log"), "Retry-After 'access_token=" + m + " \\x07\n");
  // The crash-report sink sees what error.log holds.
  ASSERT_EQ(sunk.size(), 5u);
  EXPECT_EQ(sunk[1], "Origin validation failed. https://x.example\\x1b]0;pwn\\x07\\nERROR [forged]");
}

// Each argument keeps 1024 bytes before escaping. So the 15 KiB of stray bytes leave 1024 of them,
// each written as four characters, plus the note. The line the caller builds with write() holds
// two copies, and there the per-line bound applies.
TEST_F(LogFiles, NoRequestCanPoisonOrFloodAnyFile) {
  init(dir_.path(), LEVEL_DEBUG, false);
  std::vector<std::string> sunk;
  add_error_sink([&](int, const std::string&, const std::string& msg, const std::string& trace) {
    sunk.push_back(msg + "\n" + trace);
  });
  const std::vector<std::string> hostile = {
      "\xC2\x9B"
      "2J",                                                 // CSI, as a terminal reads it
      "\xC2\x85next line",                                  // C1 next-line
      "\xE2\x80\xA8sep\xE2\x80\xA9",                        // line and paragraph separators
      "evil\xE2\x80\xAEtxt.exe \xE2\x81\xA6x\xE2\x81\xA9",  // bidirectional controls
      "\xff\xfe \xC0\xAF \xED\xA0\x80 \xE2\x82",            // ill-formed UTF-8
      std::string(15 * 1024, '\x9b'),                       // a 15 KiB header of stray bytes
      "{\"body\": \"" + std::string(921600, 'x') + "\"}",   // a 900 KiB request body
  };
  for (const std::string& h : hostile) {
    debug("Device was not found for {!r}", "CLIENT  ", h);
    error("Origin validation failed. {}", "CLIENT  ", h);
    warn("{a} {b}", "CLIENT  ", kw("a", h), kw("b", h));
    try {
      throw std::runtime_error(h);
    } catch (...) {
      exception("Request failed: {}", "CLIENT  ", h);
    }
    // Text built by the caller: the line bound holds there too.
    write(LEVEL_ERROR, "UTIL ", "[line  1]: " + h + " " + h);
    access("127.0.0.1 - - \"GET /quildo/status HTTP/1.1\" 200 - \"-\" \"" + h + "\"");
    default_logger(LEVEL_WARNING, "Retry-After " + h);
  }
  std::uintmax_t total = 0;
  for (const char* name : {"error.log", "access.log", "system.log"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(dir_ / name);
    EXPECT_NE(text, "");
    // Every file is checked against the real line bound as well as for controls and ill-formed
    // UTF-8.
    EXPECT_EQ(quildo::testing::log_text_problem(text, MAX_LOG_LINE_BYTES), "");
    total += text.size();
  }
  // Seven requests carrying 0.9 MB between them leave a few dozen KiB, not megabytes.
  EXPECT_LT(total, 256 * KILOBYTE);
  const std::string error_log = read_file(dir_ / "error.log");
  // The quoted form writes each of the two bytes of the C1 control as its own escape.
  EXPECT_NE(error_log.find("Device was not found for '\\xc2\\x9b2J'"), std::string::npos);
  // The request body's prefix {"body": " is 10 bytes, so 10 + 921600 + 2 = 921612.
  EXPECT_NE(error_log.find("...(921612 bytes)"), std::string::npos);
  // Five sink records per input (debug, error, warn, exception, write) across seven inputs make
  // 35.
  ASSERT_EQ(sunk.size(), 5 * hostile.size());
  for (const std::string& s : sunk) EXPECT_EQ(quildo::testing::log_text_problem(s, MAX_LOG_LINE_BYTES), "");
}

TEST(RotatingFileSink, RollsOverWhenTheRecordWouldReachTheLimit) {
  TempDir dir;
  // With a 100-byte limit, each 49-byte record plus the one-byte line ending is 50 bytes.
  RotatingFileSink sink(dir / "error.log", false, /*max_bytes=*/100, /*backup_count=*/5);
  const std::string record(49, 'a');  // 50 bytes with the line ending
  sink.write(record);                 // 50
  EXPECT_EQ(std::filesystem::file_size(dir / "error.log"), 50u);
  sink.write(record);  // 50 + 50 reaches 100: rolls over first
  EXPECT_EQ(std::filesystem::file_size(dir / "error.log"), 50u);
  EXPECT_EQ(std::filesystem::file_size(dir / "error.log.1"), 50u);
  // Ten 2-byte records bring the file to 70 bytes. Each 50-byte record after that reaches 100 and
  // rolls over. That is enough rollovers to fill name.5 but never to make name.6, since
  // backup_count is 5.
  for (int i = 0; i < 10; ++i) sink.write(std::to_string(i));
  for (int i = 0; i < 10; ++i) sink.write(record);
  EXPECT_TRUE(std::filesystem::exists(dir / "error.log.5"));
  EXPECT_FALSE(std::filesystem::exists(dir / "error.log.6"));
}

TEST(RotatingFileSink, AnOversizedRecordGoesIntoAnEmptyFile) {
  TempDir dir;
  // With delay, no file exists until the first write. The 31-byte record exceeds the 10-byte
  // limit, yet size_ is 0, so it goes into the new file without a rollover.
  RotatingFileSink sink(dir / "a.log", true, 10, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.log"));
  sink.write(std::string(30, 'b'));
  EXPECT_EQ(std::filesystem::file_size(dir / "a.log"), 31u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.log.1"));
}

}  // namespace
}  // namespace quildo::log
