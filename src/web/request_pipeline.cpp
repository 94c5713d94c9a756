// SPDX-License-Identifier: Apache-2.0
#include "web/request_pipeline.hpp"

#include <algorithm>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "web/http_text.hpp"
#include "web/response.hpp"

namespace quildo {

namespace {

// ToolPoint values index the chains array directly, so they must run from 0 to TOOL_POINT_COUNT -
// 1.
std::size_t point_index(ToolPoint point) { return static_cast<std::size_t>(point); }

// Turns the response into an error answer; the default error body is put in place when the answer
// is finalised. Headers that tools set stay.
void set_error_status(WebResponse& res, int status) {
  res.status = status;
  res.body.clear();
  // finalize() sets the error body's own content type, and a Location header does not stay on an
  // error answer.
  res.headers.erase("Content-Type");
  res.headers.erase("Location");
}

// Runs one step; an HttpStatusError answers its status, any other error 500 with its traceback.
template <class F>
void guarded(RequestContext& rc, F&& step) {
  try {
    step();
  } catch (const HttpStatusError& e) {
    log::debug("Answering {} to {} {}: {}", CTX_CLIENT, e.status(), rc.request.method, loggable(rc.request.path),
               loggable(e.what()));
    set_error_status(rc.response, e.status());
    // With done set, the callers skip dispatch() after resolve(), but finalize() still runs.
    rc.done = true;
  } catch (...) {
    log::exception("Unexpected error while answering {} {}", CTX_CLIENT, rc.request.method, loggable(rc.request.path));
    set_error_status(rc.response, 500);
    rc.done = true;
  }
}

}  // namespace

void RequestPipeline::build(const std::vector<ToolSpec>& tools,
                            const std::map<std::string, Endpoint, std::less<>>& endpoints,
                            const JsonLimits& json_limits) {
  // Each point's chain lists the global tools first, then the endpoint's, and is sorted by
  // ascending priority. Because stable_sort keeps that order for equal priorities, a global tool
  // at priority 50 runs before an endpoint tool at 50.
  auto chains_for = [&tools](const Endpoint* endpoint) {
    std::array<ToolChain, TOOL_POINT_COUNT> chains;
    for (const ToolSpec& t : tools) chains[point_index(t.point)].push_back(&t);
    if (endpoint != nullptr) {
      for (const ToolSpec& t : endpoint->tools) chains[point_index(t.point)].push_back(&t);
    }
    for (ToolChain& chain : chains) {
      std::stable_sort(chain.begin(), chain.end(),
                       [](const ToolSpec* a, const ToolSpec* b) { return a->priority < b->priority; });
    }
    return chains;
  };
  routes_.clear();
  // The std::less<> map lets route_of() look up a string_view without making a string. Paths must
  // match exactly.
  for (const auto& [path, endpoint] : endpoints) routes_.emplace(path, Route{&endpoint, chains_for(&endpoint)});
  // For a path with no endpoint, only the global tools run. resolve() answers 404 only after their
  // on_resolve step.
  unknown_route_ = Route{nullptr, chains_for(nullptr)};
  json_limits_ = json_limits;
}

const Route& RequestPipeline::route_of(std::string_view path) const {
  auto found = routes_.find(path);
  return found != routes_.end() ? found->second : unknown_route_;
}

void RequestPipeline::run_chain(RequestContext& rc, ToolPoint point) const {
  for (const ToolSpec* tool : rc.route->chains[point_index(point)]) {
    // The check runs before each tool, so once a tool finishes the exchange, no later tool at this
    // point runs.
    if (rc.exchange->finished()) break;
    tool->tool(*rc.exchange);
  }
  if (rc.exchange->finished()) rc.done = true;
}

void RequestPipeline::refuse(RequestContext& rc, int status, const std::string& why) const {
  log::debug("Answering {} to {} {}: {}", CTX_CLIENT, status, loggable(rc.request.method), loggable(rc.request.path),
             why);
  // refuse() can come before resolve(), so it builds the route and exchange itself. That way the
  // before_finalize tools of the path's route still run on the refusal.
  rc.route = &route_of(rc.request.path);
  rc.exchange = std::make_unique<Exchange>(rc.request, rc.response, rc.route->endpoint);
  set_error_status(rc.response, status);
  rc.done = true;
  finalize(rc);
}

void RequestPipeline::resolve(RequestContext& rc) const {
  const WebRequest& req = rc.request;
  rc.route = &route_of(req.path);
  rc.exchange = std::make_unique<Exchange>(req, rc.response, rc.route->endpoint);
  guarded(rc, [&] {
    run_chain(rc, ToolPoint::on_resolve);
    if (rc.done) return;
    const Endpoint* endpoint = rc.route->endpoint;
    // The 404 comes after the on_resolve tools, so a tool can still answer a path that has no
    // endpoint.
    if (endpoint == nullptr) throw HttpStatusError(404, "no endpoint at this path");
    // OPTIONS passes the method check on every endpoint, and dispatch() answers it unless a tool
    // does. Other methods must match a listed one exactly, case included.
    if (req.method != "OPTIONS" &&
        std::find(endpoint->methods.begin(), endpoint->methods.end(), req.method) == endpoint->methods.end()) {
      throw HttpStatusError(405, "method not allowed here");
    }
  });
}

void RequestPipeline::decode_body(RequestContext& rc) const {
  WebRequest& req = rc.request;
  // An empty body skips all decoding, so a json_in endpoint with no body reaches its handler
  // without JSON and without a 415.
  if (req.body.empty()) return;
  const std::string type = media_type(req.get_header_value("Content-Type"));
  // Form fields join the query's params. A form body sent to a json_in endpoint still fails the
  // type check next and gets 415.
  if (type == "application/x-www-form-urlencoded") parse_form(req.body, req.params);
  // This runs only after resolve() found an endpoint, so endpoint is not null here.
  if (!rc.route->endpoint->json_in) return;
  if (type != JSON_CONTENT_TYPE) throw HttpStatusError(415, "expected a JSON body");
  try {
    rc.exchange->set_json(read_json_body(req.body, json_limits_));
  } catch (const JsonBodyError& e) {
    // Syntax errors and bound overruns alike become 400. guarded() logs the reason, but the answer
    // body is still the default error page.
    throw HttpStatusError(400, e.what());
  }
}

void RequestPipeline::dispatch(RequestContext& rc) const {
  guarded(rc, [&] {
    const Endpoint* endpoint = rc.route->endpoint;
    decode_body(rc);
    run_chain(rc, ToolPoint::before_handler);
    if (rc.done) return;
    if (rc.request.method == "OPTIONS") {
      // No tool answered the preflight: tell what the endpoint accepts, run no handler.
      std::string allow;
      // For example, methods GET and POST give "GET, POST, OPTIONS".
      for (const std::string& m : endpoint->methods) allow += m + ", ";
      rc.response.set_header("Allow", allow + "OPTIONS");
      rc.response.status = 204;
      return;
    }
    endpoint->handler(*rc.exchange);
  });
}

void RequestPipeline::finalize(RequestContext& rc) const {
  WebResponse& res = rc.response;
  // These tools run on every answer, refusals included. A tool that throws is logged and skipped,
  // so the later ones still run.
  for (const ToolSpec* tool : rc.route->chains[point_index(ToolPoint::before_finalize)]) {
    try {
      tool->tool(*rc.exchange);
    } catch (...) {
      // The status line is about to be written; the answer stays as it is.
      log::exception("Request tool {} failed on {} {}", CTX_CLIENT, tool->name, loggable(rc.request.method),
                     loggable(rc.request.path));
    }
  }
  // A status that no status line can carry becomes 500.
  if (res.status < 100 || res.status > 599) set_error_status(res, 500);
  // Every status of 400 and up is given the default error page as its JSON body, whatever a
  // handler or tool wrote.
  if (res.status >= 400) res.set_content(get_error_page(), std::string(JSON_CONTENT_TYPE));
  if (bodyless_status(res.status)) res.body.clear();
  // Whether a tool set Connection is noted before the three framing headers are dropped.
  // serialize() gets that fact together with keep_alive.
  const bool announce_keep_alive = res.headers.count("Connection") > 0;
  for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection"}) res.headers.erase(own);
  std::vector<std::string> dropped;
  rc.wire = serialize(rc.request, res, rc.keep_alive, announce_keep_alive, &dropped);
  // serialize() leaves out headers that hold a line break and names them in dropped.
  for (const std::string& name : dropped) {
    log::error("Dropping the answer header {!r}: it holds a line break", CTX_CLIENT, name);
  }
}

}  // namespace quildo
