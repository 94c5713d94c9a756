// SPDX-License-Identifier: Apache-2.0
// FrameEndpoints: the frame endpoints `version` and `terminate` of the endpoint object mounted
// at "/quildo" (the edit endpoints are EditEndpoints).
//
// FrameEndpoints keeps references to the process bus and the domain-signature plug-in, which
// must outlive it. Its handlers run on the web server's request threads, several at a time; they
// share no mutable state.
#pragma once

#include <functional>
#include <string_view>

namespace quildo {

class Bus;
class DomainSignature;
class Exchange;
class WebServer;

class FrameEndpoints {
 public:
  // Clean-up of stale edit sessions (start-up passes the sweep), run by a non-forced terminate
  // before the bus exits.
  using StaleCleanup = std::function<void()>;

  // `signature` checks the origins of the cloud's pages (null: none is verified).
  FrameEndpoints(Bus& bus, DomainSignature* signature, StaleCleanup cleanup = nullptr);

  // Registers the endpoints under `prefix` ("/quildo/version", "/quildo/terminate").
  void mount(WebServer& server, std::string_view prefix = "/quildo");

  // GET: {"status": "success", "quildo": {"version": {"major", "minor", "patch", "build"}}}.
  void version(Exchange& exchange);
  // POST: with a non-empty "force" (query or form body) logs "Force quit Quildo." and ends the
  // process at once with exit code 0, without an answer. Otherwise runs the clean-up, exits the
  // bus and answers {"status": "success"}. A request whose Origin header is not a verified cloud
  // domain (is_verified_origin()) is refused with 403 before anything is stopped.
  void terminate(Exchange& exchange);

 private:
  Bus& bus_;
  DomainSignature* signature_;
  StaleCleanup cleanup_;
};

}  // namespace quildo
