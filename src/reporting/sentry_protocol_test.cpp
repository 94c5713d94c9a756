// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quildo::sentry {
namespace {

// Both are 32 hexadecimal digits, the length the DSN pattern demands. The tests check that the
// secret never comes back in public_dsn() and the key never comes back in an error message.
const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string SECRET = "fedcba9876543210fedcba9876543210";

TEST(DsnTest, ReadsTheFormsADeploymentUses) {
  struct Case {
    std::string dsn;
    std::string secret;
    std::string store_url;
    std::string envelope_url;
  };
  // The cases cover a secret, no secret, an address with a port and a final "/", a path prefix, an
  // upper-case key with a bracketed IPv6 host, and surrounding blanks with a mixed-case host that
  // comes back lower-cased.
  const std::vector<Case> cases = {
      {"https://" + KEY + ":" + SECRET + "@reports.example.com/42", SECRET, "https://reports.example.com/api/42/store/",
       "https://reports.example.com/api/42/envelope/"},
      {"https://" + KEY + "@reports.example.com/7", "", "https://reports.example.com/api/7/store/",
       "https://reports.example.com/api/7/envelope/"},
      {"https://" + KEY + "@127.0.0.1:8443/42/", "", "https://127.0.0.1:8443/api/42/store/",
       "https://127.0.0.1:8443/api/42/envelope/"},
      {"https://" + KEY + "@host.example/sentry/prefix/9", "", "https://host.example/sentry/prefix/api/9/store/",
       "https://host.example/sentry/prefix/api/9/envelope/"},
      {"https://0123456789ABCDEF0123456789ABCDEF@[::1]:9000/3", "", "https://[::1]:9000/api/3/store/",
       "https://[::1]:9000/api/3/envelope/"},
      {"  https://" + KEY + "@Reports.Example.COM/42\n", "", "https://reports.example.com/api/42/store/",
       "https://reports.example.com/api/42/envelope/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const Dsn dsn = Dsn::parse(c.dsn);
    // The upper-case key of the IPv6 case still equals KEY because parse lower-cases it.
    EXPECT_EQ(dsn.public_key, KEY);
    EXPECT_EQ(dsn.secret_key, c.secret);
    EXPECT_EQ(dsn.api_url("store"), c.store_url);
    EXPECT_EQ(dsn.api_url("envelope"), c.envelope_url);
    EXPECT_EQ(dsn.public_dsn().find(SECRET), std::string::npos);
  }
}

TEST(DsnTest, RefusesWhatIsNotADsnWithoutRepeatingIt) {
  // "   " trims to empty. The 600-letter host makes the text longer than 512 bytes, so it is
  // refused before matching. Ports 0 and 70000 match the pattern but fail the range check. "?x=1",
  // a space and a second "@" fall outside the characters the pattern allows.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "http://" + KEY + "@reports.example.com/42",                        // clear text
      "https://" + KEY.substr(1) + "@reports.example.com/42",             // 31 digits
      "https://" + KEY + "0@reports.example.com/42",                      // 33 digits
      "https://0123456789abcdef0123456789abcdeg@reports.example.com/42",  // not hexadecimal
      "https://" + KEY + ":short@reports.example.com/42",
      "https://" + KEY + "@reports.example.com/",
      "https://" + KEY + "@reports.example.com/project",
      "https://" + KEY + "@reports.example.com",
      "https://reports.example.com/42",
      "https://" + KEY + "@reports.example.com:0/42",
      "https://" + KEY + "@reports.example.com:70000/42",
      "https://" + KEY + "@reports example.com/42",
      "https://" + KEY + "@reports.example.com/42?x=1",
      "https://" + KEY + "@user@reports.example.com/42",
      "https://" + KEY + "@" + std::string(600, 'a') + "/42",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // A call that returns reaches ADD_FAILURE; a call that throws must keep the key out of its
    // message.
    try {
      Dsn::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const BadDsn& e) {
      EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    }
  }
}

// The secret appears in the header only when the DSN has one, and it always comes last.
TEST(AuthHeaderTest, NamesKeyVersionClientAndSecretWhenThereIsOne) {
  EXPECT_EQ(auth_header(Dsn::parse("https://" + KEY + "@h.example/1"), "sentry.cpp.quildo/1.0.0"),
            "Sentry sentry_key=" + KEY + ", sentry_version=7, sentry_client=sentry.cpp.quildo/1.0.0");
  EXPECT_EQ(auth_header(Dsn::parse("https://" + KEY + ":" + SECRET + "@h.example/1"), "c/2"),
            "Sentry sentry_key=" + KEY + ", sentry_version=7, sentry_client=c/2, sentry_secret=" + SECRET);
}

TEST(EnvelopeTest, EachItemAnnouncesTheBytesOfItsPayload) {
  Envelope envelope;
  envelope.headers["event_id"] = "9ec79c33ec9942ab8353589fcb2e04dc";
  // Non-ASCII text, a line feed and a byte outside UTF-8: none may break the line structure.
  envelope.items.push_back(EnvelopeItem::json("event", {{"message",
                                                         "Gr\xc3\xbc\xc3\x9f"
                                                         "e\nzwei \xff"}}));
  EnvelopeItem attachment;
  attachment.headers["type"] = "attachment";
  attachment.payload = "raw\nbytes";
  envelope.items.push_back(attachment);

  const std::string text = envelope.serialize();
  const std::string first_item_payload = envelope.items[0].payload;
  EXPECT_EQ(first_item_payload.find('\n'), std::string::npos);
  const std::string expected = R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc"})"
                               "\n"
                               R"({"type":"event","length":)" +
                               std::to_string(first_item_payload.size()) + "}\n" + first_item_payload + "\n" +
                               R"({"type":"attachment","length":9})"
                               "\nraw\nbytes\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(first_item_payload, R"({"message":"Gr\u00fc\u00dfe\nzwei \ufffd"})");
}

// "profile" maps to itself and "client_report" maps to "internal", while both an unknown type and
// an empty type fall back to "default".
TEST(EnvelopeTest, ItemTypesMapToTheirDataCategories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"event", "error"},           {"transaction", "transaction"}, {"session", "session"}, {"sessions", "session"},
      {"attachment", "attachment"}, {"client_report", "internal"},  {"profile", "profile"}, {"check_in", "monitor"},
      {"statsd", "metric_bucket"},  {"something", "default"},       {"", "default"},
  };
  for (const auto& [type, category] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(EnvelopeItem::json(type, nlohmann::ordered_json::object()).data_category(), category);
  }
}

TEST(RateLimitsTest, ReadsSecondsAndCategoriesOfEachLimit) {
  struct Case {
    std::string header;
    std::vector<std::pair<double, std::vector<std::string>>> limits;
  };
  // "120::organization" has an empty category field and "30" has none, and both mean every
  // category. "abc" is skipped but the limit after it is kept. "-5" fails the sign test, the empty
  // seconds field fails the empty test and "1x" fails the whole-field test. 1e300 and 99999999
  // exceed a day and become MAX_RATE_LIMIT_SECONDS.
  const std::vector<Case> cases = {
      {"60:error:key", {{60, {"error"}}}},
      {"60:error;transaction:key:quota", {{60, {"error", "transaction"}}}},
      {"120::organization", {{120, {}}}},
      {"30", {{30, {}}}},
      {" 2700:default;error:organization , 10:session:key", {{2700, {"default", "error"}}, {10, {"session"}}}},
      {"abc:error, 30:attachment", {{30, {"attachment"}}}},
      {"-5:error, :error, 1x:error", {}},
      {"1e300:error", {{MAX_RATE_LIMIT_SECONDS, {"error"}}}},
      {"99999999:error", {{MAX_RATE_LIMIT_SECONDS, {"error"}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::vector<RateLimit> limits = parse_rate_limits(c.header);
    ASSERT_EQ(limits.size(), c.limits.size());
    for (std::size_t i = 0; i < limits.size(); ++i) {
      EXPECT_EQ(limits[i].seconds, c.limits[i].first);
      EXPECT_EQ(limits[i].categories, c.limits[i].second);
    }
  }
}

// About 100000 bytes are cut to 4096 first. At 8 bytes per "5:error," that leaves 512 limits, of
// which only 64 are read.
TEST(RateLimitsTest, AHugeHeaderIsReadOnlyUpToItsBound) {
  std::string header;
  while (header.size() < 100000) header += "5:error,";
  const std::vector<RateLimit> limits = parse_rate_limits(header);
  EXPECT_FALSE(limits.empty());
  EXPECT_LE(limits.size(), 64u);
}

}  // namespace
}  // namespace quildo::sentry
