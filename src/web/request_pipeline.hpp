// SPDX-License-Identifier: Apache-2.0
// The steps a request passes on a request thread (see server.hpp): the tools of each point, the
// endpoint lookup and method check, the decoding of the body, the handler, the server's own
// refusals and the finalisation into the bytes of the answer. Built once before the server starts
// and read-only afterwards, so every request thread may use it at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/json_body.hpp"
#include "web/server.hpp"

namespace quildo {

inline constexpr std::size_t TOOL_POINT_COUNT = 3;

using ToolChain = std::vector<const ToolSpec*>;

// The endpoint of a path and the tools that run for it, in order, at each point.
struct Route {
  const Endpoint* endpoint = nullptr;
  std::array<ToolChain, TOOL_POINT_COUNT> chains;
};

// One request from its head to its access-log line. Lives with the connection; a request thread
// touches it only while the connection waits for that thread.
struct RequestContext {
  WebRequest request;
  WebResponse response;
  const Route* route = nullptr;
  std::unique_ptr<Exchange> exchange;
  bool done = false;       // answered before the handler: by a tool, an error or the method check
  bool keep_alive = true;  // the connection serves another request after this answer
  std::string wire;        // the serialised answer
};

class RequestPipeline {
 public:
  // `tools` and `endpoints` must outlive the pipeline and stay unchanged.
  void build(const std::vector<ToolSpec>& tools, const std::map<std::string, Endpoint, std::less<>>& endpoints,
             const JsonLimits& json_limits);

  // The route of a decoded path (the tools for every request when no endpoint is there).
  const Route& route_of(std::string_view path) const;

  // Answers `status` without running any tool before it, then finalises.
  void refuse(RequestContext& rc, int status, const std::string& why) const;
  // on_resolve tools, then the endpoint lookup (404) and the method check (405).
  void resolve(RequestContext& rc) const;
  // The body decoded (forms, JSON), before_handler tools and the handler (OPTIONS: 204 + Allow).
  void dispatch(RequestContext& rc) const;
  // before_finalize tools on every answer, the default error body, and the bytes of the answer.
  void finalize(RequestContext& rc) const;

 private:
  void run_chain(RequestContext& rc, ToolPoint point) const;
  void decode_body(RequestContext& rc) const;

  std::map<std::string, Route, std::less<>> routes_;
  Route unknown_route_;
  JsonLimits json_limits_;
};

}  // namespace quildo
