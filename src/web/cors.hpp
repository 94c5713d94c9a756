// SPDX-License-Identifier: Apache-2.0
// CORS: the cross-origin hook of the local web service, the request tool "cors".
//
// The web page that calls Quildo runs on a cloud domain, so the browser sends its Origin and, for
// a JSON body, a preflight OPTIONS first. For every request, as soon as its target is resolved
// (before the body is read, the method check and the "validate" tool):
//   - an OPTIONS request is answered here: 204, no body, no Content-Type, the five preflight
//     headers (PREFLIGHT_HEADERS); no endpoint handler runs;
//   - a non-empty "Origin" header is checked with the origin validator (an https origin whose
//     domain statement verifies, fetched when missing). When it passes, the answer repeats it in
//     "Access-Control-Allow-Origin", and a preflight that asks
//     "Access-Control-Request-Private-Network: true" also gets
//     "Access-Control-Allow-Private-Network: true" (browsers ask this of pages that call a
//     loopback server). When it fails, "Origin validation failed. {}" goes to error.log and the
//     answer carries no grant. The request goes on either way. Failures of one kind are written
//     at most ten times a minute, the next line with the count of those left out, so a flood of foreign origins cannot
//     flush the log;
//   - a request without an Origin gets neither the check nor a grant.
//
// A CORS object (its copies share the refusal log) is immutable after construction and may serve every request thread
// at once. The origin check of a verified cloud domain answers from its stored record at once; an unknown origin may
// wait for its statement's fetch (at most the validation time-out), and is refused at once when too many fetches are
// waiting or its host failed lately.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "web/validator.hpp"

namespace quildo {

class Clock;
class DomainSignature;
class RefusalLog;
class Exchange;
class WebServer;

inline constexpr int CORS_PRIORITY = 40;

// Headers of every preflight answer.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> PREFLIGHT_HEADERS = {{
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Accept, Content-Type, Origin"},
    {"Access-Control-Expose-Headers", "Content-Type"},
    {"Access-Control-Max-Age", "2592000"},
    {"Connection", "keep-alive"},
}};

class CORS {
 public:
  // `clock` times the refusal log and must outlive every copy.
  CORS(RulePtr origin_validator, const Clock& clock, int priority = CORS_PRIORITY);

  // The hook, for one request (see above). Never refuses a request by itself.
  void run(Exchange& exchange) const;
  // The request tool "cors" at ToolPoint::on_resolve with this object's priority.
  ToolSpec tool() const;

 private:
  RulePtr origin_validator_;
  std::shared_ptr<RefusalLog> refusals_;
  int priority_;
};

// Start-up: switches the cross-origin hook on for every request, its origins checked by
// `signature` (origin_validator()), which must outlive the server, like `clock`.
void add_cors_tool(WebServer& server, DomainSignature* signature, const Clock& clock);

// Whether a request that carries `origin` as its Origin header comes from a verified cloud domain,
// without fetching: the cross-origin hook of the same request has already fetched and stored the
// statement of a genuine domain. For endpoints that a foreign page could trigger without a
// preflight (a form POST), such as /quildo/terminate. False when there is no plug-in (null).
bool is_verified_origin(DomainSignature* signature, const std::string& origin);

}  // namespace quildo
