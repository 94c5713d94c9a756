// SPDX-License-Identifier: Apache-2.0
#include "desktop/systray_plugin.hpp"

#include <string_view>

#include "core/bus.hpp"
#include "desktop/tray.hpp"

namespace quildo {

SystrayPlugin::SystrayPlugin(Bus& bus, Systray& tray) : bus_(bus), tray_(tray) {}

// The bus is left on destruction, so it never calls into a plug-in that is gone.
SystrayPlugin::~SystrayPlugin() { unsubscribe(); }

void SystrayPlugin::subscribe() {
  // The tray's start may not return, so it takes START_PRIORITY to run after every lower-priority
  // start listener; stop uses the default priority.
  bus_.subscribe(
      "start", this, [this] { start(); }, START_PRIORITY);
  bus_.subscribe("stop", this, [this] { stop(); });
}

void SystrayPlugin::unsubscribe() {
  // `this` is the owner key that subscribe used.
  for (std::string_view channel : {"start", "stop"}) bus_.unsubscribe(channel, this);
}

void SystrayPlugin::start() { tray_.start(); }

void SystrayPlugin::stop() { tray_.stop(); }

}  // namespace quildo
