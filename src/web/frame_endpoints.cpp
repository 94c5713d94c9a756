// SPDX-License-Identifier: Apache-2.0
#include "web/frame_endpoints.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "settings/version.hpp"
#include "web/cors.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

namespace quildo {

FrameEndpoints::FrameEndpoints(Bus& bus, DomainSignature* signature, StaleCleanup cleanup)
    : bus_(bus), signature_(signature), cleanup_(std::move(cleanup)) {}

void FrameEndpoints::mount(WebServer& server, std::string_view prefix) {
  const std::string base(prefix);
  Endpoint version_endpoint{base + "/version", {"GET"}, [this](Exchange& e) { version(e); }, false, {}};
  version_endpoint.quick = true;  // answered from memory, never behind a slow handler
  server.add_endpoint(std::move(version_endpoint));
  server.add_endpoint(Endpoint{base + "/terminate", {"POST"}, [this](Exchange& e) { terminate(e); }, false, {}});
}

void FrameEndpoints::version(Exchange& exchange) {
  nlohmann::ordered_json answer = SUCCESS_DICTIONARY;
  answer["quildo"] = {{"version", get_version_details()}};
  exchange.answer_json(answer);
}

void FrameEndpoints::terminate(Exchange& exchange) {
  // A plain form POST needs no preflight, so any web page could make its visitor's browser send
  // this one. Only the cloud domain's own pages may: a browser request names its page's origin,
  // which must be a verified cloud domain (its statement fetched and stored by the cross-origin
  // hook of this very request). Local tools send no Origin and are not affected.
  if (const std::optional<std::string> origin = exchange.header("Origin"); origin && !origin->empty()) {
    if (!is_verified_origin(signature_, *origin)) {
      log::error("Refusing to terminate for the unverified origin {!r}", CTX_CLIENT, *origin);
      throw HttpStatusError(403, "terminate from an unverified origin");
    }
  }
  const std::optional<std::string> force = exchange.param("force");
  if (force && !force->empty()) {
    // Any non-empty value counts, "0" and "false" included. Nothing is cleaned up and no answer
    // is sent; the log line is written (and flushed) before the process ends.
    log::error("Force quit Quildo.", CTX_CLIENT);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (cleanup_) {
    try {
      cleanup_();
    } catch (...) {
      // The user asked to quit: a failed clean-up is logged, the exit goes on. Stale edit
      // sessions are swept again at the next start.
      log::exception("Cleaning up edit sessions before exit failed", CTX_CLIENT);
    }
  }
  // Stops every task and the listener; the listener still writes this answer.
  bus_.exit();
  exchange.answer_json(SUCCESS_DICTIONARY);
}

}  // namespace quildo
