// SPDX-License-Identifier: Apache-2.0
#include "sim/sentry_routes.hpp"

#include "sim/cloud_sim.hpp"

namespace quildo::sim {
namespace {

// "/api/<project>/<endpoint>/": the project id, or "" when the path is another.
std::string project_of(std::string_view path, std::string_view endpoint) {
  // For example, "/api/42/store/" with "store" gives "42". "/api//store/", "/api/x1/store/" and
  // "/api/42/store" (no trailing slash) all give "".
  static const std::string_view prefix = "/api/";
  if (path.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return {};
  const std::string_view project = rest.substr(0, slash);
  for (char c : project) {
    if (c < '0' || c > '9') return {};
  }
  if (rest.substr(slash + 1) != std::string(endpoint) + "/") return {};
  return std::string(project);
}

}  // namespace

SentryEndpoint::SentryEndpoint(CloudSim& sim, std::string public_key) : sim_(sim), public_key_(std::move(public_key)) {
  // Adds the same handler twice, once per endpoint, each under its own route name so faults can
  // target one.
  for (std::string_view endpoint : {std::string_view("store"), std::string_view("envelope")}) {
    const std::string route(endpoint == "store" ? ROUTE_SENTRY_STORE : ROUTE_SENTRY_ENVELOPE);
    // The route matches only paths with a numeric project and this endpoint. needs_auth is false
    // because the handler checks X-Sentry-Auth itself.
    sim_.add_route(Route{route, "POST",
                         [endpoint](std::string_view path) { return !project_of(path, endpoint).empty(); }, nullptr,
                         /*needs_auth=*/false, /*streams_body=*/false,
                         [this, endpoint](Exchange& ex) {
                           SentryReceipt r;
                           r.endpoint = endpoint;
                           r.project_id = project_of(ex.req.path, endpoint);
                           r.auth = ex.req.get_header_value("X-Sentry-Auth");
                           r.content_type = ex.req.get_header_value("Content-Type");
                           r.user_agent = ex.req.get_header_value("User-Agent");
                           r.body = ex.body;
                           // For example, "Sentry sentry_version=7, sentry_key=<key>" passes. The
                           // key may appear anywhere after the "Sentry " prefix.
                           const bool authorised = r.auth.rfind("Sentry ", 0) == 0 &&
                                                   r.auth.find("sentry_key=" + public_key_) != std::string::npos;
                           r.status = authorised ? 200 : 401;
                           std::string id;
                           // Only store bodies are parsed for an event id. Without exceptions, a
                           // body that is not JSON parses to a non-object, so the id stays "" just
                           // as for envelopes.
                           if (endpoint == "store") {
                             const auto event = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
                             if (event.is_object() && event.contains("event_id") && event["event_id"].is_string()) {
                               id = event["event_id"].get<std::string>();
                             }
                           }
                           {
                             // Refused requests are recorded too, with status 401.
                             std::lock_guard<std::mutex> guard(receipts_mutex_);
                             receipts_.push_back(r);
                           }
                           if (authorised) {
                             ex.json(200, {{"id", id}});
                           } else {
                             ex.json(401, {{"detail", "missing authorization information"}});
                           }
                         }});
  }
}

std::string SentryEndpoint::dsn(std::string_view project_id) const {
  const std::string url = sim_.url();  // "https://host:port"
  return "https://" + public_key_ + "@" + url.substr(std::string_view("https://").size()) + "/" +
         std::string(project_id);
}

// Returns a copy taken under the lock, so callers can inspect it while requests keep arriving.
std::vector<SentryReceipt> SentryEndpoint::receipts() const {
  std::lock_guard<std::mutex> guard(receipts_mutex_);
  return receipts_;
}

void SentryEndpoint::clear() {
  std::lock_guard<std::mutex> guard(receipts_mutex_);
  receipts_.clear();
}

}  // namespace quildo::sim
