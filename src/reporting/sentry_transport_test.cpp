// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/sentry_routes.hpp"
#include "support/test_support.hpp"

namespace quildo::sentry {
namespace {

using Lost = std::map<std::pair<std::string, std::string>, long long>;

// A Unix time 100 seconds into a 600-second period of the token bucket.
constexpr double START = 1'699'999'900.0;
// The refill timings in the tests below depend on this remainder.
static_assert(static_cast<long long>(START) % 600 == 100);

// For n under 100 the id is 30 zeros plus two digits, 32 characters; received_messages reads the
// "message" field.
nlohmann::ordered_json event(int n) {
  return {{"event_id", std::string(30, '0') + (n < 10 ? "0" : "") + std::to_string(n)},
          {"message", "event " + std::to_string(n)}};
}

// The "message" of every event the endpoint received, in arrival order.
std::vector<std::string> received_messages(const sim::SentryEndpoint& endpoint) {
  std::vector<std::string> out;
  for (const sim::SentryReceipt& r : endpoint.receipts()) {
    // Only store receipts count; envelope receipts are skipped.
    if (r.endpoint == "store") out.push_back(nlohmann::json::parse(r.body).value("message", ""));
  }
  return out;
}

// The item types of an envelope as it arrived (each item's header line names its type and length).
std::vector<std::string> item_types(const std::string& body) {
  std::vector<std::string> types;
  // Skips the envelope's own header line.
  std::size_t pos = body.find('\n') + 1;
  while (pos < body.size()) {
    const std::size_t end = body.find('\n', pos);
    const auto header = nlohmann::json::parse(body.substr(pos, end - pos));
    types.push_back(header.value("type", ""));
    // Skips the item header's newline, the payload's length in bytes, then the payload's newline;
    // an item without a length counts as 0.
    pos = end + 1 + header.value("length", std::size_t{0}) + 1;
  }
  return types;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  void TearDown() override { sim_.stop(); }

  // Each call replaces transport_, so the queue, bucket, limits and losses start afresh; an empty
  // online check means online. The dev root CA lets TLS to the simulator verify.
  ZTSentryTransport& transport(std::function<bool()> online = {}, bool client_reports = false) {
    SentryTransportOptions options;
    options.dsn = Dsn::parse(endpoint_.dsn());
    options.online = std::move(online);
    options.send_client_reports = client_reports;
    options.http.ca_file = testing::dev_root_ca();
    transport_ = std::make_unique<ZTSentryTransport>(std::move(options), clock_);
    return *transport_;
  }

  // Starts at START and moves only when a test sets or advances it.
  ManualClock clock_{START};
  sim::CloudSim sim_;
  sim::SentryEndpoint endpoint_{sim_};
  std::unique_ptr<ZTSentryTransport> transport_;
};

TEST_F(TransportTest, AnEventGoesToTheStoreEndpointWithTheAuthenticationOfTheDsn) {
  ZTSentryTransport& t = transport();
  t.capture_event(event(1));
  t.deliver(false);
  const auto receipts = endpoint_.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].endpoint, "store");
  EXPECT_EQ(receipts[0].project_id, "42");
  EXPECT_EQ(receipts[0].status, 200);
  EXPECT_EQ(receipts[0].content_type, "application/json");
  EXPECT_EQ(receipts[0].user_agent, "sentry.cpp.quildo/1.0.0");
  EXPECT_EQ(receipts[0].auth, "Sentry sentry_key=" + std::string(sim::SENTRY_SIM_KEY) +
                                  ", sentry_version=7, sentry_client=sentry.cpp.quildo/1.0.0");
  // The body parses back to exactly the captured event.
  EXPECT_EQ(nlohmann::ordered_json::parse(receipts[0].body), event(1));
  EXPECT_EQ(t.queue_length(), 0u);
  EXPECT_TRUE(t.lost_events().empty());
}

TEST_F(TransportTest, TheQueueKeepsTheNewestHundred) {
  ZTSentryTransport& t = transport();
  for (int i = 0; i < 101; ++i) t.capture_event(event(i));
  EXPECT_EQ(t.queue_length(), 100u);
  // Of 101 captures only event 0 is pushed out.
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "queue_overflow"}, 1}}));
  // An envelope pushed out counts once per item, under each item's category.
  Envelope envelope;
  envelope.items = {EnvelopeItem::json("session", {}), EnvelopeItem::json("attachment", {})};
  // The full queue pushes out event 1, bringing the error count to 2.
  t.capture_envelope(envelope);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "queue_overflow"}, 2}}));
  // Queue: events 2..100 plus the envelope. The first 99 captures push out those events (error
  // 2+99=101); the 100th pushes out the envelope, one loss per item.
  for (int i = 0; i < 100; ++i) t.capture_event(event(200 + i));
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "queue_overflow"}, 101},
                                   {{"session", "queue_overflow"}, 1},
                                   {{"attachment", "queue_overflow"}, 1}}));
}

TEST_F(TransportTest, OverflowDropsTheOldestFirst) {
  ZTSentryTransport& t = transport();
  for (int i = 0; i < 101; ++i) t.capture_event(event(i));
  t.deliver(false);
  const std::vector<std::string> sent = received_messages(endpoint_);
  // Event 0 fell to overflow, the bucket passes events 1..50, and the other 50 are lost as
  // backoff.
  ASSERT_EQ(sent.size(), 50u);  // the token bucket lets 50 through
  EXPECT_EQ(sent.front(), "event 1");
  EXPECT_EQ(sent.back(), "event 50");
}

TEST_F(TransportTest, SixtyEventsInOnePassSendFiftyAndOneMorePerTenMinutes) {
  ZTSentryTransport& t = transport();
  for (int i = 0; i < 60; ++i) t.capture_event(event(i));
  t.deliver(false);
  EXPECT_EQ(received_messages(endpoint_).size(), 50u);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "ratelimit_backoff"}, 10}}));
  EXPECT_EQ(t.queue_length(), 0u);

  // The bucket refills at the next whole multiple of 600 seconds of Unix time: 500 s from START.
  clock_.set(START + 499);
  t.capture_event(event(60));
  // START+499 is 599 s after the period start START-100: no token, so event 60 is lost.
  t.deliver(false);
  EXPECT_EQ(received_messages(endpoint_).size(), 50u);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "ratelimit_backoff"}, 11}}));

  // Exactly 600 s: one token, so event 61 is sent and event 62 is lost.
  clock_.set(START + 500);
  t.capture_event(event(61));
  t.capture_event(event(62));
  t.deliver(false);
  EXPECT_EQ(received_messages(endpoint_).back(), "event 61");
  EXPECT_EQ(received_messages(endpoint_).size(), 51u);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "ratelimit_backoff"}, 12}}));
}

TEST(TokenBucketTest, RefillsByWholePeriodsAndNeverBeyondFifty) {
  ManualClock clock(START);
  ReplenishThrottleMixin bucket(clock);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(bucket.throttle_message()) << i;
  EXPECT_TRUE(bucket.throttle_message());
  // Three whole periods later (counted from the period's start, not from the last message).
  clock.set(START - 100 + 3 * 600);
  // 1800 s after the period start refills exactly three tokens.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bucket.throttle_message()) << i;
  EXPECT_TRUE(bucket.throttle_message());
  // A day later the bucket holds 50 again, not more.
  clock.advance(86400);
  // 86400 / 600 = 144 periods, capped at 50.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(bucket.throttle_message()) << i;
  EXPECT_TRUE(bucket.throttle_message());
}

TEST_F(TransportTest, A429HoldsBackEveryCategoryForItsRetryAfterOrFiveMinutes) {
  struct Case {
    const char* name;
    sim::HeaderList headers;
    double hold;
  };
  const std::vector<Case> cases = {
      {"no Retry-After", {}, 300},
      {"Retry-After 120", {{"Retry-After", "120"}}, 120},
      {"Retry-After 0", {{"Retry-After", "0"}}, 300},
      {"unreadable Retry-After", {{"Retry-After", "soon"}}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock, endpoint and transport are reset for each case, so no bucket state or hold
    // carries over.
    clock_.set(START);
    endpoint_.clear();
    ZTSentryTransport& t = transport();
    sim_.inject(sim::ROUTE_SENTRY_STORE, sim::Fault::answer(429, c.headers));
    t.capture_event(event(1));
    t.deliver(false);
    EXPECT_EQ(t.throttled_until(""), START + c.hold);
    // The 429 answer itself counts as a network error, because any non-200 status raises.
    EXPECT_EQ(t.lost_events(), (Lost{{{"error", "network_error"}, 1}}));

    // Held back, events and envelope items alike, until the time has passed.
    clock_.set(START + c.hold - 1);
    t.capture_event(event(2));
    Envelope envelope;
    envelope.items = {EnvelopeItem::json("session", {{"sid", "1"}})};
    t.capture_envelope(envelope);
    t.deliver(false);
    EXPECT_TRUE(endpoint_.receipts().empty());
    EXPECT_EQ(t.lost_events(), (Lost{{{"error", "network_error"}, 1},
                                     {{"error", "ratelimit_backoff"}, 1},
                                     {{"session", "ratelimit_backoff"}, 1}}));
    // At exactly the deadline the hold ends, because a hold needs a deadline later than now.
    clock_.set(START + c.hold);
    t.capture_event(event(3));
    t.deliver(false);
    EXPECT_EQ(received_messages(endpoint_), std::vector<std::string>{"event 3"});
  }
}

TEST_F(TransportTest, ACategoryLimitHoldsBackEventsButNotOtherItems) {
  ZTSentryTransport& t = transport();
  // One 60 s limit for the "error" category only; the all-categories key stays unset.
  sim_.inject(sim::ROUTE_SENTRY_STORE, sim::Fault::answer(200, {{"X-Sentry-Rate-Limits", "60:error:key"}}, "{}"));
  t.capture_event(event(1));
  t.deliver(false);
  EXPECT_EQ(t.throttled_until("error"), START + 60);
  EXPECT_EQ(t.throttled_until(""), 0);

  // 59 s later the error limit still holds.
  clock_.advance(59);
  t.capture_event(event(2));
  Envelope envelope;
  envelope.headers["event_id"] = "0123456789abcdef0123456789abcdef";
  // The "event" item counts under category "error" (see the losses below); the session and
  // client_report items pass.
  envelope.items = {EnvelopeItem::json("event", {{"message", "in an envelope"}}),
                    EnvelopeItem::json("session", {{"sid", "1"}}),
                    EnvelopeItem::json("client_report", {{"discarded_events", nlohmann::ordered_json::array()}})};
  t.capture_envelope(envelope);
  t.deliver(false);

  const auto receipts = endpoint_.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].endpoint, "envelope");
  EXPECT_EQ(receipts[0].content_type, "application/x-sentry-envelope");
  EXPECT_EQ(item_types(receipts[0].body), (std::vector<std::string>{"session", "client_report"}));
  // The envelope's header line is sent unchanged although one item was dropped.
  EXPECT_EQ(receipts[0].body.substr(0, receipts[0].body.find('\n')),
            R"({"event_id":"0123456789abcdef0123456789abcdef"})");
  // Event 2 plus the envelope's event item.
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "ratelimit_backoff"}, 2}}));

  // At START+60 the error hold has expired.
  clock_.advance(1);
  t.capture_event(event(3));
  t.deliver(false);
  EXPECT_EQ(received_messages(endpoint_), std::vector<std::string>{"event 3"});
}

TEST_F(TransportTest, AnEnvelopeWhoseItemsAreAllHeldBackIsNotSent) {
  ZTSentryTransport& t = transport();
  // Two comma-separated limits under a lower-case header name; the first covers two categories.
  sim_.inject(sim::ROUTE_SENTRY_STORE,
              sim::Fault::answer(200, {{"x-sentry-rate-limits", "60:error;session:key, 30:attachment"}}, "{}"));
  t.capture_event(event(1));
  t.deliver(false);
  Envelope envelope;
  envelope.items = {EnvelopeItem::json("event", {}), EnvelopeItem::json("session", {}),
                    EnvelopeItem::json("attachment", {})};
  t.capture_envelope(envelope);
  t.deliver(false);
  // No envelope request at all.
  EXPECT_TRUE(sim_.requests_of(sim::ROUTE_SENTRY_ENVELOPE).empty());
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "ratelimit_backoff"}, 1},
                                   {{"session", "ratelimit_backoff"}, 1},
                                   {{"attachment", "ratelimit_backoff"}, 1}}));
}

TEST_F(TransportTest, AnswersOtherThan200LoseTheMessageAndSayTheStatusInTheGeneralLog) {
  testing::TempDir logs;
  log::init(logs.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
  ZTSentryTransport& t = transport();
  const std::vector<int> statuses = {500, 503, 413, 401};
  for (int status : statuses) sim_.inject(sim::ROUTE_SENTRY_STORE, sim::Fault::answer(status));
  Envelope envelope;
  envelope.items = {EnvelopeItem::json("event", {}), EnvelopeItem::json("session", {})};
  sim_.inject(sim::ROUTE_SENTRY_ENVELOPE, sim::Fault::answer(500));
  for (std::size_t i = 0; i < statuses.size(); ++i) t.capture_event(event(static_cast<int>(i)));
  t.capture_envelope(envelope);
  t.deliver(false);
  log::shutdown();

  // Four failed events plus the envelope's event item make 5 under "error"; the session item makes
  // 1.
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "network_error"}, 5}, {{"session", "network_error"}, 1}}));
  // Non-200 answers do not end the pass: every message was taken off the queue.
  EXPECT_EQ(t.queue_length(), 0u);
  const std::string system_log = testing::read_file(logs / "system.log");
  for (int status : {500, 503, 413, 401}) {
    EXPECT_NE(system_log.find("Unexpected status code: " + std::to_string(status)), std::string::npos) << status;
  }
  // Never in the error log: its records become reports themselves.
  EXPECT_EQ(testing::read_file(logs / "error.log").find("Unexpected status code"), std::string::npos);
}

TEST_F(TransportTest, AnUnforcedPassAsksTheOnlineCheckAForcedOneDoesNot) {
  std::atomic<int> asked{0};
  std::atomic<bool> online{false};
  ZTSentryTransport& t = transport([&] {
    ++asked;
    return online.load();
  });
  t.capture_event(event(1));
  t.deliver(false);
  // The check is asked once, answers offline, and the message stays queued.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(endpoint_.receipts().empty());
  EXPECT_EQ(t.queue_length(), 1u);

  // A forced pass skips the check and sends.
  t.deliver(true);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(received_messages(endpoint_), std::vector<std::string>{"event 1"});

  online = true;
  t.capture_event(event(2));
  t.deliver(false);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(received_messages(endpoint_).size(), 2u);
}

TEST_F(TransportTest, AConnectionThatCannotBeMadeEndsThePassAndTheRestWait) {
  ZTSentryTransport& t = transport();
  for (int i = 0; i < 5; ++i) t.capture_event(event(i));
  sim_.go_offline();
  // The first event is popped, its connection fails, it is counted, and the pass ends.
  t.deliver(true);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "network_error"}, 1}}));
  EXPECT_EQ(t.queue_length(), 4u);
  sim_.go_online();
  // Unforced but without a check, so it counts as online.
  t.deliver(false);
  EXPECT_EQ(received_messages(endpoint_), (std::vector<std::string>{"event 1", "event 2", "event 3", "event 4"}));
}

TEST_F(TransportTest, ClientReportsCountLossesOnceWhenTheyAreOn) {
  ZTSentryTransport& t = transport({}, /*client_reports=*/true);
  // One call records a quantity of 3.
  t.record_lost_event("sample_rate", std::string("error"), nullptr, 3);
  t.record_lost_event("before_send", std::string("error"));
  // The empty queue now holds only the client report, so exactly one request is made.
  t.deliver(false);
  auto receipts = endpoint_.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(item_types(receipts[0].body), std::vector<std::string>{"client_report"});
  const std::string body = receipts[0].body;
  // The payload is the third line, after the envelope header and the item header.
  const std::size_t payload_at = body.find('\n', body.find('\n') + 1) + 1;
  const auto report = nlohmann::json::parse(body.substr(payload_at, body.find('\n', payload_at) - payload_at));
  EXPECT_EQ(report["timestamp"], START);
  // Entries follow the map key (category, reason), so before_send comes before sample_rate.
  EXPECT_EQ(report["discarded_events"],
            nlohmann::json::parse(R"([{"reason":"before_send","category":"error","quantity":1},
                                      {"reason":"sample_rate","category":"error","quantity":3}])"));
  EXPECT_TRUE(t.lost_events().empty());
  // Nothing new lost: no second report.
  t.deliver(false);
  EXPECT_EQ(endpoint_.receipts().size(), 1u);
}

TEST_F(TransportTest, WithClientReportsOffLossesAreOnlyCounted) {
  ZTSentryTransport& t = transport();
  t.record_lost_event("sample_rate", std::string("error"));
  t.deliver(false);
  // Losses stay counted but are never queued as a report.
  EXPECT_TRUE(endpoint_.receipts().empty());
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "sample_rate"}, 1}}));
}

TEST_F(TransportTest, ALossWithoutACategoryCountsNothingAndNeverRaises) {
  ZTSentryTransport& t = transport();
  // The invalid_argument raised inside is caught by the guard.
  EXPECT_NO_THROW(t.record_lost_event("network_error"));
  EXPECT_TRUE(t.lost_events().empty());
  const Message envelope = Envelope{{}, {EnvelopeItem::json("event", {}), EnvelopeItem::json("session", {})}};
  // The item path counts one per envelope item under its category.
  t.record_lost_event("network_error", std::nullopt, &envelope);
  EXPECT_EQ(t.lost_events(), (Lost{{{"error", "network_error"}, 1}, {{"session", "network_error"}, 1}}));
}

TEST_F(TransportTest, FlushWaitsForTheQueueAndReportsWhatIsLeft) {
  ZTSentryTransport& t = transport([] { return false; });
  // An empty queue returns true without waiting.
  EXPECT_TRUE(t.flush(2));
  t.capture_event(event(1));

  // Nobody delivers: the wait runs out on the clock and the callback hears of the one message.
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    while (!done) {
      // Advances only while someone waits, so flush's 2 s run out on the manual clock.
      if (clock_.waiters() > 0) clock_.advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::pair<std::size_t, double>> calls;
  // False: the message is still queued, and the callback gets 1 pending and a 2 s timeout.
  EXPECT_FALSE(t.flush(2, [&](std::size_t pending, double timeout) { calls.emplace_back(pending, timeout); }));
  done = true;
  advancer.join();
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, double>>{{1, 2.0}}));

  // A pass on another thread empties the queue and wakes the waiter before its time-out.
  std::thread deliverer([&] { t.deliver(true); });
  // The timeout never runs out: flush returns when deliver's notify wakes it, or at once if the
  // queue is already empty.
  EXPECT_TRUE(t.flush(1e9));
  deliverer.join();
  EXPECT_EQ(received_messages(endpoint_), std::vector<std::string>{"event 1"});
}

}  // namespace
}  // namespace quildo::sentry
