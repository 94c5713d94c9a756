// SPDX-License-Identifier: Apache-2.0
#include "state/cert.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "settings/folders.hpp"
#include "state/db.hpp"

namespace quildo {
namespace {

constexpr std::string_view CHECKSUM_ALGO = "MD5";

// The initial material with "\n" line ends. Throws CertError when it cannot be read or is empty:
// an empty chain or key would only make the HTTPS server fail later with a less clear error.
std::string read_material(const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) throw CertError("cannot read the provisioned material " + source.string());
  std::string text = content.str();
  if (text.empty()) throw CertError("the provisioned material is empty: " + source.string());
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  return normalised;
}

// Replaces `target` whole: the text is written to a file beside it, which is then renamed over
// it, so the server never loads a half-written chain or key. With `owner_only` the new file is
// readable by its owner only before any byte of the text reaches it.
void write_replacing(const std::filesystem::path& target, const std::string& text, bool owner_only) {
  std::filesystem::path temp = target;
  temp += ".new";
  std::error_code ec;
  try {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw CertError("cannot create " + temp.string());
    if (owner_only) {
      std::filesystem::permissions(temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
      if (ec) throw CertError("cannot restrict the permissions of " + temp.string() + ": " + ec.message());
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw CertError("cannot write " + temp.string());
    std::filesystem::rename(temp, target, ec);
    if (ec) throw CertError("cannot replace " + target.string() + ": " + ec.message());
  } catch (...) {
    std::filesystem::remove(temp, ec);
    throw;
  }
}

void provision(db::Database& db, const std::filesystem::path& target, std::string_view name,
               const std::filesystem::path& source, bool owner_only) {
  if (!Certificate::check_upgrade(db, target, name)) return;
  log::info("Installing the initial {} from {!r}", CTX_CERT, name, source);
  write_replacing(target, read_material(source), owner_only);
  db.set_object(name, get_checksum(target, CHECKSUM_ALGO));
}

}  // namespace

bool Certificate::check_upgrade(db::Database& db, const std::filesystem::path& path, std::string_view name) {
  const std::string checksum = get_checksum(path, CHECKSUM_ALGO);
  if (checksum.empty()) return true;
  const std::optional<std::string> recorded = db.get_object(name);
  return !recorded || *recorded != checksum;
}

void Certificate::upgrade(db::Database& db,
                          const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& cert_and_key) {
  if (!cert_and_key) return;
  upgrade(db, cert_and_key->first, cert_and_key->second, provisioned_dir());
}

void Certificate::upgrade(db::Database& db, const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path, const std::filesystem::path& provisioned_dir) {
  provision(db, key_path, PRIVATE_KEY_FNAME, provisioned_dir / PRIVATE_KEY_FNAME, /*owner_only=*/true);
  provision(db, cert_path, CERT_FNAME, provisioned_dir / CERT_FNAME, /*owner_only=*/false);
}

std::filesystem::path Certificate::provisioned_dir() {
  // Found from the executable, never from the build machine: an installed tree works wherever it
  // is unpacked or moved.
  return get_share_folder() / "provisioned";
}

}  // namespace quildo
