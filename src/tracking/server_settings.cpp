// SPDX-License-Identifier: Apache-2.0
#include "tracking/server_settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "api/cfs.hpp"
#include "const/api_const.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "http_client/exceptions.hpp"
#include "state/db.hpp"

namespace quildo {
namespace {

// How much of an unexpected value a log line shows.
constexpr std::size_t SHOWN_VALUE_BYTES = 64;

// Dumps the value as compact JSON with non-ASCII escaped and bad UTF-8 replaced, then keeps at
// most 64 bytes: a 100-byte dump is logged as its first 64 bytes plus "...", 67 in all, and a
// short one stays whole.
std::string shown(const nlohmann::ordered_json& value) {
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  if (text.size() > SHOWN_VALUE_BYTES) text = text.substr(0, SHOWN_VALUE_BYTES) + "...";
  return text;
}

}  // namespace

ServerSettings::ServerSettings(Bus& bus, db::Database& db, VantrelCache& clouds, ApplySampleRate apply,
                               OpenUserScope open_scope)
    : TaskHandler(bus), db_(db), clouds_(clouds), apply_(std::move(apply)), open_scope_(std::move(open_scope)) {}

// The lowest rate wins because each sound rate is folded in through min with 1.0 as the start:
// answers 0.5 then 0.1 give min(1.0, 0.5) = 0.5, then min(0.5, 0.1) = 0.1. If no domain yields a
// sound rate, sample_rate stays empty and nothing is applied.
void ServerSettings::tick_active() {
  const std::vector<db::UserRow> users = db_.get_all_cfs_users();
  std::optional<double> sample_rate;
  for (const db::UserRow& row : users) {
    const std::shared_ptr<Vantrel> cloud = clouds_.get_vantrel_obj(row.username, row.fs_url);
    // The handle lives to the end of the loop body, also on each continue, so the request and any
    // refusal log for this user happen inside the user's scope.
    const std::shared_ptr<void> scope = open_user_scope(open_scope_, *cloud);
    std::optional<nlohmann::ordered_json> settings;
    try {
      settings = cloud->get_server_settings();
    } catch (const HTTPClientError& e) {
      _refuse(row.fs_url, e.what());
      continue;
    } catch (const std::out_of_range& e) {
      _refuse(row.fs_url, e.what());
      continue;
    }
    // An empty result leaves refused_ untouched, so a refusal remembered from an earlier tick is
    // neither cleared nor logged again.
    if (!settings) continue;  // not fetched; the cloud client said why
    if (!settings->is_object()) {
      _refuse(row.fs_url, "\"settings\" is not an object: " + shown(*settings));
      continue;
    }
    const auto found = settings->find(std::string(JSON_SENTRY_SAMPLE_RATE));
    // Settings without the key are a sound answer: the refusal memory is cleared, but no rate is
    // added.
    if (found == settings->end()) {
      refused_.erase(row.fs_url);
      continue;
    }
    const nlohmann::ordered_json& value = *found;
    // Anything that is not a number becomes NaN, which fails both comparisons below and is
    // refused, as are 2.0 and -0.5; strings such as "0.2" and null are refused this way too.
    const double rate = value.is_number() ? value.get<double>() : NAN;
    if (!(rate >= 0.0 && rate <= 1.0)) {
      _refuse(row.fs_url, std::string(JSON_SENTRY_SAMPLE_RATE) + " is not a number from 0 to 1: " + shown(value));
      continue;
    }
    refused_.erase(row.fs_url);
    sample_rate = std::min(sample_rate.value_or(1.0), rate);
  }
  if (sample_rate && apply_) apply_(*sample_rate);
}

// try_emplace adds an entry only for an unknown domain. A known domain with the same reason
// returns without logging, while a new reason replaces the old one and is logged. For example,
// "garbage" on three ticks logs once, and a rate of 7 after that logs a second line.
void ServerSettings::_refuse(const std::string& domain, const std::string& reason) {
  auto [it, added] = refused_.try_emplace(domain, reason);
  if (!added && it->second == reason) return;
  it->second = reason;
  log::warn("Ignoring the server settings of {0}: {1}", CTX_SERVER_SETTINGS, domain, reason);
}

}  // namespace quildo
