// SPDX-License-Identifier: Apache-2.0
#include "edit/dataguard.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/util.hpp"
#include "desktop/desktop_folder.hpp"
#include "edit/dataguard_platform.hpp"

namespace quildo {

// Alternatives in order: dot-underscore and dot-tilde names and Word work files; editor and CAD
// scratch suffixes; partial downloads of browsers; trailing "-spotlight" or "~"; iCloud
// placeholders; InDesign locks; Office owner files; Office scratch names; dotted tilde names;
// macOS folder metadata; thumbnails, PowerPoint temp, desktop.ini, eight hex digits, Icon\r;
// FUSE leftovers; the upload snapshot.
const std::string_view RE_FILTERED_FILES_PATTERN =
    R"((?:^\.[_~]|word work file)|)"
    R"((?:\.(\$\$\$|_attribs_|_rights_|_vtn_|part|tmp|dwl[12]?|ac\$|sv\$|sas\.b[0-9]{2}|rdg\.(new|old))$)|)"
    R"((?:\.\w+\.partial$)|)"
    R"((?:\.(op|cr|)download$)|)"
    R"((?:(-spotlight|~)$)|)"
    R"((?:^\..*\.icloud$)|)"
    R"((?:^~.*\.idlk$)|)"
    R"((?:^~\$.*\.(docx?|pptx?|xls(?:m|x))(\s\(deleted\))?$)|)"
    R"((?:^aa[a-z]{1}[0-9]{5}$)|)"
    R"((?:^atmp[0-9]{4}$)|)"
    R"((?:~\.)|)"
    R"((?:^\.(ds_store|metadata_never_index)$)|)"
    R"((?:^(thumbs.db|powerpoint temp|desktop.ini|[0-9A-F]{8}|icon\r)$)|)"
    R"((?:^\.fuse_hidden)|)"
    R"((?:^__qd_upload_copy$))";

namespace {

// Compiled once, shared read-only by every thread. Names that are not valid UTF-8 (possible on
// Linux) are searched with invalid bytes matching no character, so a valid part of the name can
// still be recognised.
const Pattern& filtered_files() {
  static const Pattern pattern(RE_FILTERED_FILES_PATTERN, PatternOptions{.caseless = true});
  return pattern;
}

// The cloud path's segments; empty and "." segments are refused along with "..", as no cloud path
// that passed the request check holds them.
std::vector<std::string> cloud_segments(std::string_view fs_path) {
  while (!fs_path.empty() && fs_path.front() == '/') fs_path.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= fs_path.size()) {
    std::size_t end = fs_path.find('/', start);
    if (end == std::string_view::npos) end = fs_path.size();
    const std::string_view seg = fs_path.substr(start, end - start);
    if (seg == "." || seg == "..") throw RescueError("cloud path segment " + log::quote(seg) + " is refused");
    if (!seg.empty()) segments.emplace_back(seg);
    start = end + 1;
  }
  if (segments.empty()) throw RescueError("cloud path names no file");
  return segments;
}

// True when `target` lies strictly below `folder` (both normalised, compared lexically).
bool is_below(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const std::filesystem::path rel = target.lexically_relative(folder);
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
  for (const std::filesystem::path& part : rel) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Moves `from` to `to` unless `to` exists: a hard link (fails on an existing target) and the
// source's removal, or a copy that refuses an existing target where links are impossible (another
// volume, a file system without them). Throws std::filesystem::filesystem_error; an existing
// target shows as std::errc::file_exists. When the source cannot be removed (a folder that refuses
// changes, a document held open without delete sharing) the link or copy made here is removed
// again: the file stays where it was and the next attempt leaves no second rescued copy.
void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) {
    if (ec == std::errc::file_exists) throw std::filesystem::filesystem_error("cannot move", from, to, ec);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none);  // throws when `to` exists
  }
  std::filesystem::remove(from, ec);
  // A source that vanished meanwhile leaves the link or copy as the only one: it is the rescue.
  if (!ec || ec == std::errc::no_such_file_or_directory) return;
  std::error_code undo;
  std::filesystem::remove(to, undo);
  if (undo) {
    log::error("Cannot remove {0} after a failed move: {1}", CTX_UTIL, to, undo.message());
  }
  throw std::filesystem::filesystem_error("cannot remove the source", from, to, ec);
}

}  // namespace

bool is_temporary_file(const std::filesystem::path& path, bool verbose) {
  std::optional<std::string> reason;
  if (filtered_files().matches(path.filename().string())) {
    reason = "Filename is filtered out";
  } else {
    reason = dataguard_detail::platform_temporary_reason(path);
  }
  if (reason && verbose) {
    log::info("Temporary file detected {path}, reason: {reason}", CTX_UTIL, log::kw("path", path),
              log::kw("reason", *reason));
  }
  return reason.has_value();
}

struct NonTempFileWalker::Impl {
  std::vector<std::filesystem::path> pending;  // folders still to list
  std::optional<std::filesystem::directory_iterator> listing;
  std::filesystem::path root;
  bool verbose = true;
  bool complete = true;

  void incomplete(const std::filesystem::path& where, const std::error_code& ec) {
    complete = false;
    log::warn("Cannot walk {0}: {1}", CTX_UTIL, where, ec.message());
  }

  // Opens the next pending folder; false when none is left.
  bool open_next_folder() {
    while (!pending.empty()) {
      const std::filesystem::path folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      std::filesystem::directory_iterator it(folder, ec);
      if (ec) {
        // Only the folder the walk began with may be missing: it then holds nothing.
        if (folder != root || (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)) {
          incomplete(folder, ec);
        }
        continue;
      }
      listing.emplace(std::move(it));
      return true;
    }
    return false;
  }
};

NonTempFileWalker::NonTempFileWalker(const std::filesystem::path& folder, bool verbose)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = folder;
  impl_->pending.push_back(folder);
  impl_->verbose = verbose;
}

NonTempFileWalker::~NonTempFileWalker() = default;

bool NonTempFileWalker::complete() const { return impl_->complete; }

std::optional<std::filesystem::path> NonTempFileWalker::next() {
  const std::filesystem::directory_iterator end;
  for (;;) {
    if (!impl_->listing || *impl_->listing == end) {
      impl_->listing.reset();
      if (!impl_->open_next_folder()) return std::nullopt;
      continue;
    }
    std::filesystem::directory_iterator& it = *impl_->listing;
    const std::filesystem::path p = it->path();
    std::error_code ec;
    // Linked folders are not followed: their files belong elsewhere.
    const std::filesystem::file_status st = it->symlink_status(ec);
    std::error_code step;
    it.increment(step);
    if (step) {
      impl_->incomplete(p.parent_path(), step);
      impl_->listing.reset();
    }
    if (ec) {
      // Gone since it was listed (renamed, perhaps, to a name already passed), or unreadable.
      impl_->incomplete(p, ec);
      continue;
    }
    if (std::filesystem::is_directory(st)) {
      impl_->pending.push_back(p);
      continue;
    }
    if (is_temporary_file(p, impl_->verbose)) continue;
    if (p.filename() == README_FILENAME) continue;
    return p;
  }
}

std::filesystem::path get_rescue_root() { return get_desktop_folder() / MOVE_FAILED_UPLOADS_FOLDER; }

std::string user_and_domain_folder(std::string_view user_and_domain) {
  std::string folder(user_and_domain);
  for (char& c : folder) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (folder.empty() || folder == "." || folder == "..") {
    throw RescueError("user-and-domain folder " + log::quote(user_and_domain) + " is refused");
  }
  return folder;
}

std::filesystem::path rescue_location(const std::filesystem::path& rescue_root, std::string_view user_and_domain,
                                      std::string_view fs_path) {
  const std::filesystem::path root = rescue_root.lexically_normal();
  const std::filesystem::path user_folder = root / user_and_domain_folder(user_and_domain);
  std::filesystem::path target = user_folder;
  for (const std::string& seg : cloud_segments(fs_path)) target /= std::filesystem::path(seg);
  target = target.lexically_normal();
  if (!is_below(root, user_folder) || !is_below(user_folder, target)) {
    throw RescueError("rescue target " + log::quote(target.string()) + " is not below " + log::quote(root.string()));
  }
  return target;
}

bool move_to_desktop(std::string_view user_and_domain, const std::filesystem::path& local_path,
                     std::string_view fs_path, const std::filesystem::path& rescue_root) {
  std::filesystem::path target;
  try {
    target = force_unc(rescue_location(rescue_root, user_and_domain, fs_path));
    log::info("Moving file to desktop: {0} -> {1}", CTX_UTIL, local_path, target);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec && ec != std::errc::file_exists) {
      log::error("Cannot create folder {path}: {ex}", CTX_UTIL, log::kw("path", target.parent_path()),
                 log::kw("ex", ec.message()));
    }
    const std::filesystem::path stem = target.stem();
    const std::filesystem::path extension = target.extension();
    const std::filesystem::path source = force_unc(local_path);
    for (int counter = 1;; ++counter) {
      if (!exists_no_follow(target)) {
        try {
          move_no_replace(source, target);
          return true;
        } catch (const std::filesystem::filesystem_error& e) {
          // Another writer took the name between the check and the move: try the next one.
          if (e.code() != std::errc::file_exists || !exists_no_follow(target)) throw;
        }
      }
      target = target.parent_path() / (stem.string() + "_" + std::to_string(counter) + extension.string());
      log::info("Target exists, checking new target filename: {0}", CTX_UTIL, target.filename());
    }
  } catch (const RescueError& e) {
    log::error("Refusing to move {0} to the Desktop: {1}", CTX_UTIL, local_path, e.what());
  } catch (const std::system_error& e) {
    log::warn("Cannot move {0} to {1}: {2}", CTX_UTIL, local_path, target, e.what());
  } catch (...) {
    log::exception("Cannot move {0} to {1}", CTX_UTIL, local_path, target);
  }
  return false;
}

}  // namespace quildo
