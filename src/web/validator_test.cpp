// SPDX-License-Identifier: Apache-2.0
#include "web/validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/trust_testing.hpp"
#include "web/cors.hpp"

namespace quildo {
namespace {

using nlohmann::ordered_json;
using testing::DomainTrust;
using testing::UNVERIFIED_ORIGIN;
using testing::VERIFIED_ORIGIN;

// Each test gets its own log directory and a DomainTrust that trusts VERIFIED_ORIGIN for
// "localhost:4443", the host that the edit bodies' cfs_url names.
class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging starts at debug level and without capturing stderr, so error_log() can later read
    // what the rules wrote during this test only.
    log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
    trust_ = std::make_unique<DomainTrust>();
    trust_->trust(VERIFIED_ORIGIN, "localhost:4443");
  }
  // The trust goes first, while logging still runs; the log is shut last.
  void TearDown() override {
    trust_.reset();
    log::shutdown();
  }
  std::string error_log() const { return testing::read_file(logs_ / "error.log"); }

  // The refusal text of `rule` for `value`; "" when it passes.
  static std::string refusal(const Rule& rule, const ordered_json& value, const ValidationContext& context = {}) {
    // validate() either returns or throws ValidationError; the error's what() text becomes the
    // result, so "" always means the value passed. Exceptions of any other type are not caught and
    // fail the test.
    try {
      rule.validate(value, context);
      return {};
    } catch (const ValidationError& e) {
      return e.what();
    }
  }

  testing::TempDir logs_;
  // Handed to add_cors_tool by ValidateToolTest; these tests never advance it.
  ManualClock clock_;  // the refusal log's
  std::unique_ptr<DomainTrust> trust_;
};

// Passes edit_schema unchanged. ordered_json keeps insertion order, so a validated copy dumps as
// cfs_url, fs_path, user, type.
const ordered_json VALID_EDIT = {
    {"cfs_url", VERIFIED_ORIGIN}, {"fs_path", "/Shared/a.docx"}, {"user", "ann"}, {"type", "CFS"}};

// Every field of the edit body: what passes (and what the handler then sees) and what is refused
// with which text. Each row changes one member of a valid body.
TEST_F(ValidatorTest, EditSchemaFields) {
  // A null converted means the member must come out equal to the input value, so a passing case
  // cannot expect a null output.
  struct Case {
    std::string key;
    ordered_json value;
    std::string refusal;               // "" when the body passes
    ordered_json converted = nullptr;  // the member after conversion, when it passes and differs
  };
  const std::string path_error = "Should not contain characters forbidden for path";
  const std::vector<Case> cases = {
      {"user", "  ann \t", "", "ann"},
      {"user", "\u3000ann\u00a0\x1f", "", "ann"},  // ideographic space, no-break space, U+001F
      {"user", "   ", "Key 'user' error:\nShould have length between 1 and inf"},
      {"user", "", "Key 'user' error:\nShould have length between 1 and inf"},
      {"user", 7, "Key 'user' error:\n7 should be instance of 'string'"},
      {"type", "cfs", "", "CFS"},
      {"type", "box", "Key 'type' error:\n'CFS' does not match 'BOX'"},
      {"type", "CFS ", "Key 'type' error:\n'CFS' does not match 'CFS '"},
      {"cfs_url", "http://localhost:4443", "Key 'cfs_url' error:\nShould be https scheme"},
      {"cfs_url", "https://localhost:4443/", "Key 'cfs_url' error:\nShould be an URL"},
      {"cfs_url", "https://localhost:4443/a", "Key 'cfs_url' error:\nShould be an URL"},
      {"cfs_url", UNVERIFIED_ORIGIN, "Key 'cfs_url' error:\nShould be a legitimate Vantrel domain"},
      {"cfs_url", nullptr, "Key 'cfs_url' error:\nNone should be instance of 'string'"},
      {"fs_path", "/Shared/a.docx", ""},
      {"fs_path", "/Shared/.profile", ""},
      {"fs_path", "/Shared/ lead/ a.docx", ""},
      {"fs_path", "/Shared/a.exe.docx", ""},
      {"fs_path", "/Shared/a.gzip", ""},
      {"fs_path", "/Shared/exe", ""},
      {"fs_path", "/Shared/\xc3\xa4rger.docx", ""},
      {"fs_path", "", "Key 'fs_path' error:\nShould have length between 1 and inf"},
      {"fs_path", "/", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared//a.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.docx/", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/../a.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/./a.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a /b.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.docx\t", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.docx\xc2\xa0", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.docx\x1c", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.docx\n", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a?b.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a\\b.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/C:/a.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a|b<c>\"*.docx", "Key 'fs_path' error:\n" + path_error},
      {"fs_path", "/Shared/a.tar.gz", "Key 'fs_path' error:\nShould not have a .gz extension"},
      {"fs_path", "/Shared/A.Exe", "Key 'fs_path' error:\nShould not have a .Exe extension"},
      {"fs_path", "/Shared/x.tarZ", "Key 'fs_path' error:\nShould not have a .tarZ extension"},
      {"fs_path", "/Shared/x.TARz", "Key 'fs_path' error:\nShould not have a .TARz extension"},
      {"fs_path", "/Shared/x.Application", "Key 'fs_path' error:\nShould not have a .Application extension"},
      {"fs_path", "/Shared/x.ms\xc4\xb1", "Key 'fs_path' error:\nShould not have a .ms\xc4\xb1 extension"},
      {"fs_path", "/Shared/x.MS\xc4\xb0", "Key 'fs_path' error:\nShould not have a .MS\xc4\xb0 extension"},
      {"fs_path", "/Shared/x.\xc5\xbfh", "Key 'fs_path' error:\nShould not have a .\xc5\xbfh extension"},
      {"cookies", ordered_json::object({{"sid", "1"}}), ""},
      // The cookies' value is never shown, since refusals are logged.
      {"cookies", nullptr, "Key 'cookies' error:\n'***' should be instance of 'object'"},
      {"cookies", "sid=1", "Key 'cookies' error:\n'***' should be instance of 'object'"},
  };
  // For each case, VALID_EDIT is copied and one key is overwritten, or added for "cookies". A
  // refused body must give exactly the listed text; a passing one must yield the converted member,
  // e.g. "cfs" comes out as "CFS".
  const RulePtr schema = edit_schema(&trust_->plugin());
  for (const Case& c : cases) {
    // Failures are labelled with the key and the value's JSON, since many rows share a key.
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    ordered_json body = VALID_EDIT;
    body[c.key] = c.value;
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal(*schema, body), c.refusal);
      continue;
    }
    ordered_json out;
    // ASSERT stops the test at the first passing case that throws, because out would be unset.
    ASSERT_NO_THROW(out = schema->validate(body));
    // Example: "  ann \t" has converted "ann", so out["user"] must be "ann"; "/Shared/a.docx" has
    // no converted, so it must come back as given.
    EXPECT_EQ(out[c.key], c.converted.is_null() ? c.value : c.converted);
  }
}

// An unknown key is dropped rather than refused, conversion still applies to the other members,
// and the output keeps VALID_EDIT's key order.
TEST_F(ValidatorTest, EditSchemaKeys) {
  const RulePtr schema = edit_schema(&trust_->plugin());
  ordered_json extra = VALID_EDIT;
  extra["foo"] = "bar";
  extra["user"] = " ann ";
  const ordered_json out = schema->validate(extra);
  EXPECT_EQ(out.dump(), R"({"cfs_url":"https://localhost:4443","fs_path":"/Shared/a.docx","user":"ann","type":"CFS"})");

  ordered_json no_user = VALID_EDIT;
  no_user.erase("user");
  EXPECT_EQ(refusal(*schema, no_user), "Missing key: 'user'");
  ordered_json two_missing = no_user;
  two_missing.erase("type");
  EXPECT_EQ(refusal(*schema, two_missing), "Missing keys: 'user', 'type'");
  EXPECT_EQ(refusal(*schema, ordered_json::array()), "[] should be instance of 'object'");

  // With ignore_extra_keys false an unknown key is refused, and the message quotes the whole
  // object in the same quoted style as the other refusals.
  const RulePtr strict = object_schema({{"a", integer_type()}}, /*ignore_extra_keys=*/false);
  EXPECT_EQ(refusal(*strict, {{"a", 1}, {"b", 2}}), "Wrong key 'b' in {'a': 1, 'b': 2}");
  // A member flagged secret is shown as '***' even inside another key's refusal, so its value
  // never reaches the refusal text.
  const RulePtr with_secret =
      object_schema({{"a", integer_type()}, {"s", object_type(), true, /*secret=*/true}}, false);
  EXPECT_EQ(refusal(*with_secret, {{"s", {{"sid", "x1"}}}, {"b", 2}}), "Wrong key 'b' in {'s': '***', 'b': 2}");
}

TEST_F(ValidatorTest, StatusSchema) {
  struct Case {
    ordered_json tokens;
    std::string refusal;
  };
  // Booleans and non-integral numbers are refused even though they are valid JSON numbers or
  // literals; 4294967295, the largest 32-bit unsigned value, passes.
  const std::vector<Case> cases = {
      {{1, 2}, ""},
      {ordered_json::array(), ""},
      {{4294967295LL}, ""},
      {{true}, "Key 'tokens' error:\nTrue should be instance of 'integer'"},
      {{1.5}, "Key 'tokens' error:\n1.5 should be instance of 'integer'"},
      {{1, "2"}, "Key 'tokens' error:\n'2' should be instance of 'integer'"},
      {"1", "Key 'tokens' error:\n'1' should be instance of 'array'"},
      {nullptr, "Key 'tokens' error:\nNone should be instance of 'array'"},
  };
  const RulePtr schema = status_schema();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens.dump());
    EXPECT_EQ(refusal(*schema, {{"tokens", c.tokens}}), c.refusal);
  }
  // An empty object has no "tokens" member, so the refusal names the key instead of checking a
  // type.
  EXPECT_EQ(refusal(*schema, ordered_json::object()), "Missing key: 'tokens'");
}

TEST_F(ValidatorTest, UrlAndLength) {
  struct Case {
    std::string value;
    std::string refusal;
  };
  // With no scheme given, any scheme passes, but the rest must be a bare host with an optional
  // numeric port: empty or non-numeric ports, user info, query, fragment, spaces, a trailing
  // newline, a missing host and bytes that are not UTF-8 are all refused.
  const std::vector<Case> any_scheme = {
      {"https://cloud.example.com", ""},
      {"https://cloud.example.com:8443", ""},
      {"ftp://host", ""},
      {"https://h\xc3\xb6st", ""},
      {"https://cloud.example.com:", "Should be an URL"},
      {"https://cloud.example.com:84x", "Should be an URL"},
      {"https://user@cloud.example.com", "Should be an URL"},
      {"https://cloud.example.com?x=1", "Should be an URL"},
      {"https://cloud.example.com#top", "Should be an URL"},
      {"https://cloud example.com", "Should be an URL"},
      {"https://cloud.example.com\n", "Should be an URL"},
      {"https://", "Should be an URL"},
      {"cloud.example.com", "Should be an URL"},
      {"null", "Should be an URL"},
      {std::string("https://a\xff") + "b", "Should be an URL"},  // not UTF-8
  };
  const Url url;
  for (const Case& c : any_scheme) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(refusal(url, c.value), c.refusal);
  }
  // The scheme is compared without regard to case: "HTTPS" passes, while "wss" is refused.
  const Url https("https");
  EXPECT_EQ(refusal(https, "HTTPS://cloud.example.com"), "");
  EXPECT_EQ(refusal(https, "wss://cloud.example.com"), "Should be https scheme");

  // Length counts characters, not bytes: three two-byte letters count as 3 and pass; Length(2) has
  // no upper bound, shown as "inf".
  const Length up_to_three(1, 3);
  EXPECT_EQ(refusal(up_to_three, "\xc3\xa4\xc3\xb6\xc3\xbc"), "");  // three characters, six bytes
  EXPECT_EQ(refusal(up_to_three, "abcd"), "Should have length between 1 and 3");
  EXPECT_EQ(refusal(Length(2), "a"), "Should have length between 2 and inf");
}

// The extension pattern holds the whole refused list, each matched in any letter case and named
// as written; the same names with anything after them pass.
TEST_F(ValidatorTest, EveryRefusedExtension) {
  const std::string pattern(RE_INVALID_EXTENSION_PATTERN);
  // The pattern is taken to be "\.(" + list + ")$": the first 3 and last 2 characters are cut.
  // Example: "\.(exe|gz)$" has size 11, and substr(3, 6) gives "exe|gz".
  const std::string list = pattern.substr(3, pattern.size() - 5);  // between "\.(" and ")$"
  std::vector<std::string> extensions;
  std::size_t from = 0;
  // The loop runs while from <= size so that the item after the last bar is kept; std::min turns
  // npos into the end. For "exe|gz": bar 3 gives "exe", from becomes 4; find gives npos, clamped
  // to 6, giving "gz"; from becomes 7 and the loop ends.
  while (from <= list.size()) {
    const std::size_t bar = std::min(list.find('|', from), list.size());
    extensions.push_back(list.substr(from, bar - from));
    from = bar + 1;
  }
  EXPECT_EQ(extensions.size(), 156u);
  // The set has the same size as the list, so no extension appears twice.
  EXPECT_EQ(std::set<std::string>(extensions.begin(), extensions.end()).size(), 156u);
  const FileExtension rule;
  for (const std::string& ext : extensions) {
    SCOPED_TRACE(ext);
    std::string upper = ext;
    // toupper works byte by byte, so only ASCII letters change; the refusal must quote the path's
    // own spelling either way.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(refusal(rule, "/d/file." + ext), "Should not have a ." + ext + " extension");
    EXPECT_EQ(refusal(rule, "/d/file." + upper), "Should not have a ." + upper + " extension");
    // Anything after the extension, or "_" in place of the dot, passes: the match needs the dot
    // and the end of the path.
    EXPECT_EQ(refusal(rule, "/d/file." + ext + "_"), "");
    EXPECT_EQ(refusal(rule, "/d/file_" + ext), "");
  }
}

// The domain rule asks the signature check with the request's Origin: the statement stored for
// that origin decides, and the edit check never fetches one.
TEST_F(ValidatorTest, VantrelDomainUsesTheOriginsStatementWithoutFetching) {
  // Built with fetch off, so only statements already stored through trust_ can decide.
  const VantrelDomain rule(&trust_->plugin(), false, /*fetch=*/false);
  // A verified URL passes with an empty context and with its own origin as the Origin.
  EXPECT_EQ(refusal(rule, VERIFIED_ORIGIN, {}), "");
  EXPECT_EQ(refusal(rule, VERIFIED_ORIGIN, {VERIFIED_ORIGIN}), "");
  // The origin's statement does not name the cloud URL.
  EXPECT_EQ(refusal(rule, UNVERIFIED_ORIGIN, {VERIFIED_ORIGIN}), "Should be a legitimate Vantrel domain");
  // No statement for the origin: refused, although one exists for the cloud URL.
  EXPECT_EQ(refusal(rule, VERIFIED_ORIGIN, {UNVERIFIED_ORIGIN}), "Should be a legitimate Vantrel domain");
  // The rejections above neither tried a fetch nor logged a missing signature.
  const std::string log = error_log();
  EXPECT_EQ(log.find("Failed to fetch data"), std::string::npos) << log;
  EXPECT_EQ(log.find("Did not find domain signature"), std::string::npos) << log;

  // The origin check fetches; the fetch is refused here and nothing is admitted.
  EXPECT_EQ(refusal(*origin_validator(&trust_->plugin()), UNVERIFIED_ORIGIN, {UNVERIFIED_ORIGIN}),
            "Should be a legitimate Vantrel domain");
  EXPECT_NE(error_log().find("Failed to fetch data from 'https://127.0.0.1:1/rest/public/1.0/workgroup/signature"),
            std::string::npos);
}

TEST(VantrelDomainWithoutPlugin, RefusesEverything) {
  // Without a plugin, even a URL whose Origin is itself is refused.
  EXPECT_THROW(VantrelDomain(nullptr).validate("https://localhost:4443", {"https://localhost:4443"}), ValidationError);
}

// ---- the "validate" tool over HTTPS ------------------------------------------------------------

// A server with the tools of start-up and a probe endpoint that declares the edit schema and
// answers the body its handler received.
class ValidateToolTest : public ValidatorTest {
 protected:
  // The base SetUp runs first so the log and trust exist before the server uses them. The probe
  // handler counts its calls and echoes the body it received; json_in plus validate_tool make
  // edit_schema run before it. The server starts only after every tool and endpoint is added.
  void SetUp() override {
    ValidatorTest::SetUp();
    server_ = std::make_unique<WebServer>(testing::test_tls_config());
    server_->add_tool(testing::tamper_spec());
    add_cors_tool(*server_, &trust_->plugin(), clock_);
    server_->add_endpoint(Endpoint{"/quildo/probe",
                                   {"GET", "POST"},
                                   [this](Exchange& e) {
                                     {
                                       // The handler runs on server threads, and handled() reads
                                       // the count from the test thread.
                                       std::lock_guard<std::mutex> lock(handled_mutex_);
                                       ++handled_;
                                     }
                                     ordered_json answer = SUCCESS_DICTIONARY;
                                     // A request with no JSON body, such as a GET, is echoed as
                                     // null.
                                     answer["seen"] = e.json() ? *e.json() : ordered_json(nullptr);
                                     e.answer_json(answer);
                                   },
                                   /*json_in=*/true,
                                   {validate_tool(edit_schema(&trust_->plugin()))}});
    server_->start();
  }
  void TearDown() override {
    // The server stops before it is destroyed, and the base teardown comes last so logging
    // outlives the server.
    server_->stop();
    server_.reset();
    ValidatorTest::TearDown();
  }

  testing::HttpAnswer post(const std::string& body, const std::string& content_type = "application/json",
                           std::map<std::string, std::string> headers = {}) {
    // Content-Type always replaces any value passed in headers.
    headers["Content-Type"] = content_type;
    return testing::call(server_->port(), "POST", "/quildo/probe", headers, body);
  }
  int handled() {
    std::lock_guard<std::mutex> lock(handled_mutex_);
    return handled_;
  }

  std::unique_ptr<WebServer> server_;
  std::mutex handled_mutex_;
  int handled_ = 0;  // guarded by handled_mutex_
};

TEST_F(ValidateToolTest, ConvertedBodyReachesTheHandler) {
  // The handler must see the validated body: "foo" dropped, "type" upper-cased, "user" trimmed,
  // the remaining keys in the request's order.
  testing::HttpAnswer a = post(
      R"({"foo": 1, "type": "cfs", "user": "  ann  ", "fs_path": "/Shared/a.docx", "cfs_url": "https://localhost:4443"})",
      "application/json; charset=utf-8", {{"Origin", VERIFIED_ORIGIN}});
  ASSERT_EQ(a.status, 200) << a.error << error_log();
  EXPECT_EQ(
      a.body,
      R"({"status": "success", "seen": {"type": "CFS", "user": "ann", "fs_path": "/Shared/a.docx", "cfs_url": "https://localhost:4443"}})");
  EXPECT_EQ(a.headers["access-control-allow-origin"], VERIFIED_ORIGIN);
}

TEST_F(ValidateToolTest, RefusalsAnswer400WithTheDefaultBody) {
  // A refused body answers 400 with the default error body, keeps the server and CORS headers, and
  // logs the refusal text with its newline escaped.
  testing::HttpAnswer a =
      post(R"({"type": "box", "user": "ann", "fs_path": "/a.docx", "cfs_url": "https://localhost:4443"})",
           "application/json", {{"Origin", VERIFIED_ORIGIN}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, testing::DEFAULT_ERROR_BODY);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");
  // The cross-origin grant stays on error answers.
  EXPECT_EQ(a.headers["access-control-allow-origin"], VERIFIED_ORIGIN);
  EXPECT_NE(error_log().find("CLIENT   Input validation failed: \"Key 'type' error:\\n'CFS' does not match 'BOX'\""),
            std::string::npos)
      << error_log();

  // A POST with no body and no headers is refused as missing data; the counter shows the handler
  // never ran for either request.
  testing::HttpAnswer empty = testing::call(server_->port(), "POST", "/quildo/probe");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, testing::DEFAULT_ERROR_BODY);
  EXPECT_NE(error_log().find("CLIENT   Input data is missing"), std::string::npos);
  EXPECT_EQ(handled(), 0);
}

// A JSON body needs a JSON content type, so a page can never send one without a preflight; such
// bodies, and text that is not JSON, are refused before the tool runs.
TEST_F(ValidateToolTest, BodiesThatAreNotJsonNeverReachTheTool) {
  // Each case is answered with a 4xx and the default body before the validate tool runs, since
  // neither validation log line appears and the handler is never called.
  const std::string good =
      R"({"type": "CFS", "user": "ann", "fs_path": "/a.docx", "cfs_url": "https://localhost:4443"})";
  struct Case {
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {good, "text/plain"},
      {good, "application/x-www-form-urlencoded"},
      {good, "multipart/form-data; boundary=x"},
      {"{\"type\": ", "application/json"},
      {"type=CFS", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    testing::HttpAnswer a = post(c.body, c.content_type);
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
    EXPECT_EQ(a.body, testing::DEFAULT_ERROR_BODY);
  }
  EXPECT_EQ(handled(), 0);
  EXPECT_EQ(error_log().find("Input validation failed"), std::string::npos);
  EXPECT_EQ(error_log().find("Input data is missing"), std::string::npos);
}

TEST_F(ValidateToolTest, GetIsNotValidated) {
  // GET has no body to validate: the handler runs once and echoes null.
  testing::HttpAnswer a = testing::call(server_->port(), "GET", "/quildo/probe");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status": "success", "seen": null})");
  EXPECT_EQ(handled(), 1);
}

}  // namespace
}  // namespace quildo
