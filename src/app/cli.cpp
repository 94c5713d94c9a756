// SPDX-License-Identifier: Apache-2.0
#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>

#include "build_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "settings/version.hpp"

namespace quildo {

namespace {

constexpr std::string_view DESCRIPTION = "Start Quildo (default) or run command and exit";
// Every rejected command line ends with this status, from CLI11 or from to_level.
constexpr int EXIT_USAGE = 2;

// A whole number the way users write one: optional blanks around it, an optional sign, decimal
// digits (single underscores between digits allowed). nullopt otherwise or when out of range.
std::optional<int> to_level(const std::string& text) {
  // After trimming, " 15 " yields 15; a lone sign leaves no digits and is refused below.
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] >= '0' && s[i + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  // A digit run too long for long long fails here; 99999999999 fits and is refused by the int
  // range check.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  // Negating before the range check lets "-2147483648" through as the int minimum.
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// "usage: quildo [-h] [--log-level LOG_LEVEL] [--add_quildo_hosts] ...".
std::string usage_line(const CLI::App& app, const std::string& program) {
  std::string line = "usage: " + program;
  for (const CLI::Option* opt : app.get_options()) {
    std::string name = opt->get_name(false, true);
    // An option with a short name is shown by its first one alone, so the help option reads "-h".
    if (!opt->get_snames().empty()) name = "-" + opt->get_snames().front();
    line += " [" + name;
    if (!opt->get_type_name().empty()) line += " " + opt->get_type_name();
    line += "]";
  }
  return line + "\n";
}

}  // namespace

std::optional<int> try_parse_command_line(const std::vector<std::string>& args, CommandLine& result, std::ostream& out,
                                          std::ostream& err) {
  // Only the file name of the first argument is shown, so "/opt/quildo/bin/quildo" prints as
  // "quildo".
  const std::string program =
      args.empty() ? std::string("quildo") : std::filesystem::path(args.front()).filename().string();
  const std::string hostname = build::LOCAL_HOSTNAME;

  CLI::App app{std::string(DESCRIPTION), program};
  CommandLine parsed;
  // Taken as text from the default "20" so that to_level, not CLI11, refuses non-integers with its
  // own message; TakeLast keeps the last of repeated values.
  std::string level_text = std::to_string(parsed.log_level);
  app.add_option("--log-level", level_text, "Logging level")
      ->type_name("LOG_LEVEL")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->capture_default_str();
  // With flag override disabled, "--install-done=yes" is a parse error rather than a setting.
  app.add_flag("--add_quildo_hosts", parsed.add_hosts, "Add " + hostname + " to hosts file")->disable_flag_override();
  app.add_flag("--rm_quildo_hosts", parsed.rm_hosts, "Remove " + hostname + " from hosts file")
      ->disable_flag_override();
  app.add_flag("--install-done", parsed.install_done, "Initial run after install (win only)")->disable_flag_override();
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit")->disable_flag_override();

  // CLI11 consumes its argument list from the back.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    err << usage_line(app, program) << program << ": error: " << e.what() << "\n";
    return EXIT_USAGE;
  }
  // Checked before the level is converted, so "--version --log-level loud" still prints the
  // version.
  if (version) {
    out << "quildo " << get_version_display() << "\n";
    return 0;
  }
  const std::optional<int> level = to_level(level_text);
  if (!level) {
    err << usage_line(app, program) << program
        << ": error: argument --log-level: invalid int value: " << log::quote(level_text) << "\n";
    return EXIT_USAGE;
  }
  parsed.log_level = *level;
  // `result` is written only here, so every early return leaves the caller's value as it was.
  result = parsed;
  return std::nullopt;
}

CommandLine parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandLine result;
  // Flushing before std::exit makes sure the help, version or error text is out when the process
  // ends.
  if (const std::optional<int> code = try_parse_command_line(args, result, std::cout, std::cerr)) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(*code);
  }
  return result;
}

}  // namespace quildo
