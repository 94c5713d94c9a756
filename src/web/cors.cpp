// SPDX-License-Identifier: Apache-2.0
#include "web/cors.hpp"

#include <exception>
#include <stdexcept>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/refusal_log.hpp"
#include "web/server.hpp"

namespace quildo {

namespace {

constexpr std::string_view ALLOW_ORIGIN = "Access-Control-Allow-Origin";
constexpr std::string_view REQUEST_PRIVATE_NETWORK = "Access-Control-Request-Private-Network";
constexpr std::string_view ALLOW_PRIVATE_NETWORK = "Access-Control-Allow-Private-Network";

// Erases every existing value of `name` first, so the response ends with exactly this one value
// whatever set_header does with a name already present.
void set_only(WebResponse& res, std::string_view name, std::string_view value) {
  const std::string key(name);
  res.headers.erase(key);
  res.set_header(key, std::string(value));
}

// Failed origin checks of one kind (the refusal's text, which names no origin) are written at
// most ORIGIN_REFUSAL_LOG_BURST times per interval.
constexpr double ORIGIN_REFUSAL_LOG_INTERVAL = 60;
constexpr std::size_t ORIGIN_REFUSAL_LOG_BURST = 10;
// The refusal text is cut to this many bytes before it keys the refusal log, so two texts that
// agree in their first 120 bytes count as one kind.
constexpr std::size_t MAX_REFUSAL_KIND_BYTES = 120;

// Whether `origin` passes `validator`; a refusal is logged as a failed origin check. An
// unexpected error of the check counts as a refusal: the hook never ends a request.
bool origin_passes(const Rule& validator, const std::string& origin, RefusalLog& refusals) {
  ValidationContext context;
  context.origin = origin;
  try {
    validator.validate(nlohmann::ordered_json(origin), context);
    return true;
  } catch (const std::exception& e) {
    // admit() yields a value only when this kind may be written now; the value is the number of
    // refusals of the kind held back, which left_out_note() adds to the line.
    if (const std::optional<std::size_t> left_out =
            refusals.admit(std::string_view(e.what()).substr(0, MAX_REFUSAL_KIND_BYTES))) {
      log::error("Origin validation failed. {}{}", CTX_CLIENT, log::quote(e.what()), left_out_note(*left_out));
    }
  }
  return false;
}

}  // namespace

CORS::CORS(RulePtr origin_validator, const Clock& clock, int priority)
    : origin_validator_(std::move(origin_validator)),
      refusals_(std::make_shared<RefusalLog>(clock, ORIGIN_REFUSAL_LOG_INTERVAL, ORIGIN_REFUSAL_LOG_BURST)),
      priority_(priority) {
  // A null validator is rejected here, so run() can dereference it on every request without a
  // check.
  if (!origin_validator_) throw std::invalid_argument("CORS needs an origin validator");
}

void CORS::run(Exchange& exchange) const {
  WebResponse& res = exchange.response();
  const bool preflight = exchange.method() == "OPTIONS";
  if (preflight) {
    res.headers.erase("Content-Type");
    for (const auto& [name, value] : PREFLIGHT_HEADERS) set_only(res, name, value);
    res.status = 204;
    // The preflight is answered before the origin check, so a refused or missing origin still gets
    // the 204; any grant below is added to this same response.
    exchange.finish();
  }

  const std::optional<std::string> origin = exchange.header("Origin");
  if (!origin || origin->empty()) return;
  if (!origin_passes(*origin_validator_, *origin, *refusals_)) return;
  set_only(res, ALLOW_ORIGIN, *origin);
  // Compared as an optional, so an absent header and any value but exactly "true" leave the
  // private-network grant out.
  if (preflight && exchange.header(std::string(REQUEST_PRIVATE_NETWORK)) == std::optional<std::string>("true")) {
    set_only(res, ALLOW_PRIVATE_NETWORK, "true");
  }
}

ToolSpec CORS::tool() const {
  // The lambda holds its own copy of this object; the copy shares refusals_ with the original, so
  // both count refusals against one limit.
  const CORS self = *this;
  return ToolSpec{"cors", ToolPoint::on_resolve, priority_, [self](Exchange& exchange) { self.run(exchange); }};
}

void add_cors_tool(WebServer& server, DomainSignature* signature, const Clock& clock) {
  server.add_tool(CORS(origin_validator(signature), clock).tool());
}

bool is_verified_origin(DomainSignature* signature, const std::string& origin) {
  if (signature == nullptr) return false;
  // Unlike the hook, any error of the check is a plain false here and nothing is logged.
  const RulePtr validator = origin_validator(signature, /*fetch=*/false);
  ValidationContext context;
  context.origin = origin;
  try {
    validator->validate(nlohmann::ordered_json(origin), context);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quildo
