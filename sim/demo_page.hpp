// SPDX-License-Identifier: Apache-2.0
// DemoPage: the simulator's own web page, playing the cloud's file list in a browser. It puts a few
// sample documents into the simulated cloud and serves, without authorisation:
//
//   GET  /                 the file list: each file's cloud content, version and lock holder,
//                          refreshed every second, and "Edit in desktop app" beside each, which runs
//                          the browser's side of an edit against Quildo (edit, sign-in through
//                          Quildo's oauth when it holds no token, status polling with "modified")
//   GET  /demo/page.js     the page's script;  GET /demo/page.css  its style
//   GET  /demo/files       the sample files as JSON: path, name, size, version, the user of the
//                          last version, the lock holder and the content of text files (cut)
//   POST /demo/sign-in     {"user": "<name>"}: plays the cloud's sign-in; the simulator accepts the
//                          fresh token it answers ({"access_token": ...}) for that user from then on
//
// The page's origin is the simulator's own, so Quildo verifies it like any cloud domain: through
// the statement that the simulator signs for its host.
//
// Ownership and threads: the page must outlive the simulator's serving (its routes call it). It
// keeps no state of its own beyond its settings; the files and tokens live in the simulator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quildo::sim {

class CloudSim;

inline constexpr std::string_view ROUTE_DEMO_PAGE = "demo_page";
inline constexpr std::string_view ROUTE_DEMO_FILES = "demo_files";
inline constexpr std::string_view ROUTE_DEMO_SIGN_IN = "demo_sign_in";
// Longest text of a file that /demo/files shows; the rest is cut.
inline constexpr std::size_t DEMO_CONTENT_LIMIT = 4096;
// Longest sign-in body and user name accepted.
inline constexpr std::size_t DEMO_SIGN_IN_BODY_LIMIT = 4096;
inline constexpr std::size_t DEMO_USER_LIMIT = 254;

struct DemoDocument {
  std::string cloud_path;  // "/Documents/notes.txt"
  std::string content;
  bool text = true;  // false: binary content, shown by its size only
};

// The sample documents the page lists: plain text, Markdown, CSV, SVG and an OpenDocument text.
std::vector<DemoDocument> demo_documents();

// A minimal OpenDocument text document (a ZIP with stored entries) whose one paragraph is `text`.
std::string minimal_odt(std::string_view text);

struct DemoOptions {
  // Quildo's address as the browser reaches it, e.g. "https://quildo.localhost:9404".
  std::string quildo_url;
  // The cloud user the page is signed in as.
  std::string user = "ann@demo.example";
};

class DemoPage {
 public:
  // Puts the sample documents into `sim`'s storage and adds the page's routes.
  DemoPage(CloudSim& sim, DemoOptions options);
  DemoPage(const DemoPage&) = delete;
  DemoPage& operator=(const DemoPage&) = delete;

  const std::vector<DemoDocument>& documents() const { return documents_; }
  // The page's address under `host` ("localhost": the name a browser is pointed at).
  std::string url(std::string_view host = "localhost") const;

 private:
  CloudSim& sim_;
  const DemoOptions options_;
  const std::vector<DemoDocument> documents_;
};

}  // namespace quildo::sim
