// SPDX-License-Identifier: Apache-2.0
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "api/mime_types.hpp"

namespace quildo {
namespace {

// The files that systems keep their table in; later files add to earlier ones and win for an
// extension they both name.
constexpr const char* MIME_TYPES_FILES[] = {
    "/etc/mime.types",
    "/etc/httpd/mime.types",
    "/etc/httpd/conf/mime.types",
    "/etc/apache/mime.types",
    "/etc/apache2/mime.types",
    "/usr/local/etc/httpd/conf/mime.types",
    "/usr/local/lib/netscape/mime.types",
    "/usr/local/etc/mime.types",
};

// Lines of "type ext ext ...", with "#" starting a comment.
void read_table(const char* file, std::map<std::string, std::string>& table) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    std::string ext;
    while (words >> ext) table["." + ext] = type;
  }
}

const std::map<std::string, std::string>& table() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    for (const char* f : MIME_TYPES_FILES) read_table(f, m);
    return m;
  }();
  return t;
}

}  // namespace

std::optional<std::string> platform_mime_type(std::string_view extension) {
  auto it = table().find(std::string(extension));
  if (it == table().end()) return std::nullopt;
  return it->second;
}

}  // namespace quildo
