// SPDX-License-Identifier: Apache-2.0
#include "http_client/retry.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/log.hpp"
#include "http_client/exceptions.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// Nine failures are allowed. The ninth back-off would be 2^11 = 2048, so it is capped at 1800.
TEST(RetryTest, BackOffDoublesUpToMaxSleep) {
  ManualClock clock;
  Retry retry(clock, 1.0, 1800, 9);
  const double expected[] = {8, 16, 32, 64, 128, 256, 512, 1024, 1800};
  for (double sleep : expected) {
    SCOPED_TRACE(sleep);
    // Asserting before each delay() stops the loop if the counter is spent too early.
    ASSERT_TRUE(retry);
    retry.delay();
    EXPECT_EQ(retry.sleep(), sleep);
    // The clock is never advanced here, so the deadline is always the current monotonic time plus
    // the sleep.
    EXPECT_EQ(retry.wait_until(), clock.monotonic() + sleep);
  }
  EXPECT_FALSE(retry) << "spent after the 9th failure";
  EXPECT_EQ(retry.attempt(), 9);
}

TEST(RetryTest, MultiplierScalesTheBackOff) {
  ManualClock clock;
  Retry retry(clock, 0.5);
  retry.delay();
  retry.delay();
  // Two delays reach attempt 2.
  EXPECT_EQ(retry.sleep(), 8);  // 0.5 × 2^4
}

TEST(RetryTest, WaitIsNonBlockingAndFollowsTheClock) {
  ManualClock clock;
  Retry retry(clock, 1.0, Retry::UNLIMITED_SLEEP, 3);
  EXPECT_TRUE(retry.wait(0)) << "a fresh counter does not wait";
  retry.delay();
  EXPECT_FALSE(retry.wait(0));
  // 7.5 s is still short of the 8 s back-off. The extra 0.5 reaches the deadline exactly, and the
  // <= test lets it pass.
  clock.advance(7.5);
  EXPECT_FALSE(retry.wait());
  clock.advance(0.5);
  EXPECT_TRUE(retry.wait(0));
  try {
    retry.wait(1);
    FAIL() << "a blocking wait was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "only non-blocking calls are supported");
  }
}

TEST(RetryTest, SpentResetAndExpend) {
  ManualClock clock;
  Retry lock(clock, 1.0, Retry::UNLIMITED_SLEEP, 3);
  EXPECT_TRUE(lock);
  for (int i = 0; i < 3; ++i) lock.delay();
  EXPECT_FALSE(lock);
  // The third delay is attempt 3: 2^5 = 32.
  EXPECT_EQ(lock.sleep(), 32);
  lock.reset();
  EXPECT_TRUE(lock);
  EXPECT_EQ(lock.attempt(), 0);
  EXPECT_EQ(lock.sleep(), 0);
  EXPECT_EQ(lock.wait_until(), 0);

  Retry upload(clock, 1.0, 1800, 9);
  // With max_retries 9, expend moves the counter to 8. One more delay then spends it.
  upload.expend();
  EXPECT_EQ(upload.attempt(), 8);
  EXPECT_TRUE(upload);
  upload.delay();
  EXPECT_FALSE(upload);
  upload.expend();  // never moves a spent counter back
  EXPECT_EQ(upload.attempt(), 9);

  // The defaults give unlimited retries and unlimited sleep, and a multiplier of 1.
  Retry unlimited(clock);
  EXPECT_TRUE(unlimited);
  unlimited.delay();
  EXPECT_EQ(unlimited.sleep(), 8);
}

TEST(RetryTest, GuardCountsOnlyHttpErrors) {
  ManualClock clock;
  Retry retry(clock, 1.0, Retry::UNLIMITED_SLEEP, 3);
  EXPECT_TRUE(retry.guard([] {}));
  EXPECT_EQ(retry.attempt(), 0);

  // Errors other than HTTPError leave guard unchanged and add no attempt.
  EXPECT_THROW(retry.guard([] { throw ConnectionError("offline"); }), ConnectionError);
  EXPECT_EQ(retry.attempt(), 0) << "a connection error is not a failed attempt";
  EXPECT_THROW(retry.guard([] { throw std::runtime_error("other"); }), std::runtime_error);
  EXPECT_EQ(retry.attempt(), 0);

  EXPECT_FALSE(retry.guard([] { throw HTTPError("423"); }));
  EXPECT_EQ(retry.attempt(), 1);
  EXPECT_EQ(retry.sleep(), 8);
  EXPECT_FALSE(retry.guard([] { throw HTTPError("423"); }));
  try {
    // This is the third HTTPError, so the attempt count reaches max_retries 3 and guard throws.
    retry.guard([] { throw HTTPError("423"); });
    FAIL() << "the last attempt did not raise";
  } catch (const RetryLimitError& e) {
    EXPECT_STREQ(e.what(), "Reached retries limit: 3");
  }
  EXPECT_FALSE(retry);
}

TEST(RetryTest, RetryLimitErrorIsNotARequestException) {
  EXPECT_FALSE((std::is_base_of_v<RequestException, RetryLimitError>));
}

// Formats a Unix time in the "Wed, 21 Oct 2015 07:28:00 GMT" form that parse_http_date reads.
// gmtime_r gives UTC.
std::string http_date(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(ParseRetryHeaderTest, Values) {
  testing::TempDir logs;
  log::init(logs.path(), log::LEVEL_DEBUG, false);
  // The quarter second makes truncation toward zero visible. Past dates give -100.25 → -100, and
  // the weekday-less 22:14:20 gives 59.75 → 59.
  ManualClock clock(1'700'000'000.25);
  // "12.5" fails the integer parse, and 31 Feb fails both parses, so both warn. "soon" also warns.
  struct Case {
    std::optional<std::string> value;
    long long seconds;
    bool warns;
  } cases[] = {
      {std::nullopt, 0, false},
      {"", 0, false},
      {"120", 120, false},
      {" 7 ", 7, false},
      {http_date(1'700'000'090), 89, false},  // 89.75 s ahead, truncated
      {http_date(1'699'999'900), -100, false},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0, false},  // 1'700'000'000: 0.25 s past, truncated to 0
      {"14 Nov 2023 22:14:20 GMT", 59, false},
      {"soon", 0, true},
      {"12.5", 0, true},
      {"Tue, 31 Feb 2023 22:13:20 GMT", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    // The log is deleted and logging restarted for each case, so the check reads only that case's
    // lines.
    std::filesystem::remove(logs / "system.log");
    log::init(logs.path(), log::LEVEL_DEBUG, false);
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(parse_retry_header(v, clock), c.seconds);
    // A case that logs nothing may leave no file, and that is read as an empty log.
    std::string system_log =
        std::filesystem::exists(logs / "system.log") ? testing::read_file(logs / "system.log") : std::string();
    if (c.warns) {
      EXPECT_NE(system_log.find("Invalid Retry-After header value (" + *c.value + "): Using default sleep interval"),
                std::string::npos)
          << system_log;
    } else {
      EXPECT_EQ(system_log.find("Invalid Retry-After"), std::string::npos) << system_log;
    }
  }
  // Shuts logging down before the temporary directory goes away.
  log::shutdown();
}

}  // namespace
}  // namespace quildo
