// SPDX-License-Identifier: Apache-2.0
// The command line of the quildo executable:
//
//   --log-level N       logging level (10 debug ... 50 critical), default 20
//   --add_quildo_hosts  add the local host name to the hosts file and exit
//   --rm_quildo_hosts   remove it and exit
//   --install-done      first run after installation (Windows installer)
//   --version           print the version and exit
//
// Stateless; safe from any thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quildo {

struct CommandLine {
  int log_level = 20;
  bool add_hosts = false;
  bool rm_hosts = false;
  bool install_done = false;
};

// Parses the arguments. "-h"/"--help" prints the help and "--version" the line "quildo " and the
// version display to standard output and end the process with code 0; an unknown option, a stray argument or a log level that is not an integer prints
// the usage and the error to standard error and ends the process with code 2.
CommandLine parse_command_line(int argc, char** argv);

// The same without ending the process; `args` starts with the program name. Fills `result` and returns nullopt, or
// writes the help to `out` / the usage and error to `err` and returns the exit code the process should end with.
std::optional<int> try_parse_command_line(const std::vector<std::string>& args, CommandLine& result, std::ostream& out,
                                          std::ostream& err);

}  // namespace quildo
