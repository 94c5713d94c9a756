// SPDX-License-Identifier: Apache-2.0
#include "sim/demo_page.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>

#include "core/text.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/demo_page_assets.hpp"

namespace quildo::sim {
namespace {

// ---- a ZIP with stored entries ----------------------------------------------------------------

std::uint32_t crc32(std::string_view bytes) {
  // Built once, on first call, from the reflected polynomial that ZIP's CRC-32 uses; each entry is
  // the remainder of one byte value after eight shift-and-xor steps.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end is part of ZIP's CRC-32; for an empty input
  // the two inversions cancel and the result is 0.
  std::uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFFU] ^ (c >> 8U);
  return c ^ 0xFFFFFFFFU;
}

// Writes the low 16 bits little-endian, as every ZIP field is stored: 0x1234 becomes the bytes
// 0x34, 0x12.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFFU));
  out.push_back(static_cast<char>((v >> 8U) & 0xFFU));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFFU);
  put16(out, v >> 16U);
}

// Entries are stored (no compression), as OpenDocument requires of its first entry, "mimetype".
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string directory;
  for (const auto& [name, data] : entries) {
    // The local header's offset is recorded before anything is written, so that the central
    // directory record can point back at it.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    // Local file header: version 1.0, no flags, stored, a fixed time (1 January 2026).
    put32(out, 0x04034b50U);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The DOS date packs the year since 1980 from bit 9 up, the month in bits 5 to 8 and the day
    // in bits 0 to 4. The time field before it is zero, and both headers carry the same stamp.
    put16(out, (46U << 9U) | (1U << 5U) | 1U);
    put32(out, crc);
    put32(out, size);
    // The compressed and uncompressed sizes are equal because the data is stored unchanged.
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);
    out += name;
    out += data;
    // Its central directory record.
    put32(directory, 0x02014b50U);
    // The version made by is 20 while the version needed stays 10, the same value as in the local
    // header.
    put16(directory, 20);
    put16(directory, 10);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, (46U << 9U) | (1U << 5U) | 1U);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_size);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // Comment length, disk number, internal and external attributes are all zero, so the external
    // attributes take a single put32.
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  // The directory starts right after the last entry's data, and the end record must give this
  // offset.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50U);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice: once for entries on this disk and once in total, the same for a
  // single-disk archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// All five XML special characters are replaced, so the result can go into element text as well as
// into single- or double-quoted attribute values.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string random_token() {
  // Each thread gets its own generator, seeded once from std::random_device, so concurrent
  // sign-ins never share generator state.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out = "demo-";
  // Sixteen random bytes, each appended through append_hex, follow the "demo-" prefix.
  for (int i = 0; i < 16; ++i) append_hex(out, static_cast<unsigned char>(gen() & 0xFFU));
  return out;
}

std::function<bool(std::string_view)> path_is(std::string_view target) {
  // Captures its own copy of `target`, so the matcher stays valid after the caller's string is
  // gone.
  return [target = std::string(target)](std::string_view path) { return path == target; };
}

}  // namespace

// Builds the smallest OpenDocument text package: "mimetype" goes first so a reader can check the
// type at a fixed offset, the manifest lists the package root and content.xml, and `text` is
// XML-escaped into a single paragraph.
std::string minimal_odt(std::string_view text) {
  static constexpr std::string_view MIME = "application/vnd.oasis.opendocument.text";
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\">\n"
      " <manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
      std::string(MIME) +
      "\"/>\n"
      " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
      "</manifest:manifest>\n";
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">\n"
      " <office:body><office:text><text:p>" +
      xml_escape(text) + "</text:p></office:text></office:body>\n</office:document-content>\n";
  return stored_zip({{"mimetype", std::string(MIME)}, {"META-INF/manifest.xml", manifest}, {"content.xml", content}});
}

std::vector<DemoDocument> demo_documents() {
  return {
      {"/Documents/notes.txt", "Meeting notes\n\n- Ship the spring catalogue on Friday\n- Ask Ben about the printer\n"},
      {"/Documents/plan.md",
       "# Launch plan\n\n1. Draft the announcement\n2. Review with the team\n3. Publish\n\n*Owner:* Ann\n"},
      {"/Documents/budget.csv", "item,amount\npaper,120\ntoner,85\npostage,40\n"},
      {"/Pictures/logo.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\" viewBox=\"0 0 120 120\">\n"
       "  <circle cx=\"60\" cy=\"60\" r=\"50\" fill=\"#2f6fb3\"/>\n"
       "  <text x=\"60\" y=\"72\" font-size=\"36\" text-anchor=\"middle\" fill=\"white\">Q</text>\n"
       "</svg>\n"},
      {"/Documents/letter.odt", minimal_odt("Dear customer, thank you for your order."), false},
  };
}

DemoPage::DemoPage(CloudSim& sim, DemoOptions options)
    : sim_(sim), options_(std::move(options)), documents_(demo_documents()) {
  // The samples are written before the routes are added, so the first /demo/files answer already
  // finds them.
  for (const DemoDocument& d : documents_) sim_.put_file(d.cloud_path, d.content);

  std::string page(DEMO_PAGE_HTML);
  // Only the first occurrence of each mark is replaced. Both values land in HTML attributes, which
  // is why they are escaped.
  for (const auto& [mark, value] : {std::pair{std::string_view("@QUILDO@"), xml_escape(options_.quildo_url)},
                                    std::pair{std::string_view("@USER@"), xml_escape(options_.user)}}) {
    const std::size_t at = page.find(mark);
    if (at != std::string::npos) page.replace(at, mark.size(), value);
  }
  // The page's script may reach this origin and Quildo only.
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self' " +
      options_.quildo_url + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // Each handler owns copies of the policy, body and type, so the page text is built once here and
  // served unchanged on every request.
  auto serve = [policy](std::string body, std::string type) {
    return [policy, body = std::move(body), type = std::move(type)](Exchange& ex) {
      ex.res.set_header("Content-Security-Policy", policy);
      ex.res.set_header("Cache-Control", "no-store");
      ex.text(200, body, type);
    };
  };
  sim_.add_route({std::string(ROUTE_DEMO_PAGE), "GET", path_is("/"), nullptr, /*needs_auth=*/false,
                  /*streams_body=*/false, serve(page, "text/html; charset=utf-8")});
  sim_.add_route({std::string(ROUTE_DEMO_PAGE), "GET", path_is("/demo/page.js"), nullptr, false, false,
                  serve(std::string(DEMO_PAGE_JS), "text/javascript; charset=utf-8")});
  sim_.add_route({std::string(ROUTE_DEMO_PAGE), "GET", path_is("/demo/page.css"), nullptr, false, false,
                  serve(std::string(DEMO_PAGE_CSS), "text/css; charset=utf-8")});

  sim_.add_route(
      {std::string(ROUTE_DEMO_FILES), "GET", path_is("/demo/files"), nullptr, false, false, [this](Exchange& ex) {
         nlohmann::ordered_json list = nlohmann::ordered_json::array();
         for (const DemoDocument& d : documents_) {
           const std::optional<std::string> content = sim_.read_file(d.cloud_path);
           const std::vector<FileVersion> versions = sim_.versions_of(d.cloud_path);
           const std::optional<LockInfo> lock = sim_.lock_of(d.cloud_path);
           nlohmann::ordered_json f;
           f["path"] = d.cloud_path;
           // Takes what follows the last slash; for a path without one, rfind gives npos, npos + 1
           // wraps to 0, and the whole path is used.
           f["name"] = d.cloud_path.substr(d.cloud_path.rfind('/') + 1);
           // A missing file reports size 0, and versions_of's count is used as the version number.
           f["size"] = content ? content->size() : 0;
           f["version"] = versions.size();
           f["modified_by"] = versions.empty() ? "" : versions.back().user;
           f["locked_by"] = lock ? lock->user : "";
           if (d.text && content) {
             // "cut" compares the full byte size with DEMO_CONTENT_LIMIT, so a 5000-byte file is
             // shown as its first part with cut true.
             f["content"] = std::string(utf8_prefix(*content, DEMO_CONTENT_LIMIT));
             f["cut"] = content->size() > DEMO_CONTENT_LIMIT;
           } else {
             f["content"] = nullptr;
           }
           list.push_back(std::move(f));
         }
         ex.res.set_header("Cache-Control", "no-store");
         // A save may leave bytes that are not UTF-8: they are shown replaced.
         ex.text(200, list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
       }});

  sim_.add_route(
      {std::string(ROUTE_DEMO_SIGN_IN), "POST", path_is("/demo/sign-in"), nullptr, false, false, [this](Exchange& ex) {
         // The size is checked before parsing, so an oversized body is never parsed.
         if (ex.body.size() > DEMO_SIGN_IN_BODY_LIMIT) {
           ex.json(413, {{"error", "body too large"}});
           return;
         }
         // Without exceptions, malformed JSON yields a discarded value; that is not an object, so
         // it falls into the 400 answer below.
         const auto doc = nlohmann::json::parse(ex.body, nullptr, /*allow_exceptions=*/false);
         if (!doc.is_object() || !doc.contains("user") || !doc["user"].is_string() ||
             doc["user"].get_ref<const std::string&>().empty() ||
             doc["user"].get_ref<const std::string&>().size() > DEMO_USER_LIMIT) {
           ex.json(400, {{"error", "a user name of 1 to 254 bytes is required"}});
           return;
         }
         std::string token = random_token();
         // From here on, the simulator accepts this fresh token as the given user.
         sim_.add_token(token, doc["user"].get<std::string>());
         ex.res.set_header("Cache-Control", "no-store");
         ex.json(200, {{"access_token", token}});
       }});
}

// The page is served at the root path, so its address is the simulator's base URL with a trailing
// slash.
std::string DemoPage::url(std::string_view host) const { return sim_.url_for(host) + "/"; }

}  // namespace quildo::sim
