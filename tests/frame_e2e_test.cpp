// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the service frame: the installed quildo executable is started with a
// temporary HOME and spoken to over TLS on 127.0.0.1:9404, verifying the chain against the
// development root CA under the local host name.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

const std::string HOSTNAME = build::LOCAL_HOSTNAME;
// Every refused request in these tests gets this one body; it is compared after parsing, so
// differences in whitespace between the service's text and this literal do not matter.
const std::string DEFAULT_ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

class Quildo : public ::testing::Test {
 protected:
  void start(bool tls = true) { ASSERT_TRUE(service_.start(tls)) << service_.failure(); }
  // A `body` of nullopt sends no body at all; note that the parameter order differs from
  // `service_.call`, which takes the headers before the body.
  HttpAnswer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
                  std::map<std::string, std::string> headers = {}) {
    return service_.call(method, target, headers, body);
  }
  std::filesystem::path log_dir() const { return service_.log_dir(); }
  std::string console() const { return service_.console(); }

  QuildoService service_;
};

TEST_F(Quildo, VersionAnswerAndServerHeaderOnEveryStatus) {
  start();
  HttpAnswer v = call("GET", "/quildo/version?ignored=1");
  ASSERT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.headers["server"], "VantrelQuildo/2.4.12.82");
  // The first 16 characters are exactly "application/json", so a trailing parameter such as a
  // charset still passes.
  EXPECT_EQ(v.headers["content-type"].substr(0, 16), "application/json");
  const auto json = nlohmann::ordered_json::parse(v.body);
  // `ordered_json` keeps the keys in the order received, so this compact dump also pins the key
  // order and the string-typed build number.
  EXPECT_EQ(json.dump(), R"({"status":"success","quildo":{"version":{"major":2,"minor":4,"patch":12,"build":"82"}}})");
  EXPECT_TRUE(json["quildo"]["version"]["build"].is_string());
  EXPECT_TRUE(json["quildo"]["version"]["major"].is_number_integer());

  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // Any path the service does not serve answers 404, whatever its prefix; a served path with the
  // wrong method (terminate via GET, version via DELETE) answers 405.
  const std::vector<Case> errors = {
      {"GET", "/quildo/nowhere", 404},
      {"GET", "/elsewhere", 404},
      {"GET", "/quildo/terminate", 405},
      {"DELETE", "/quildo/version", 405},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpAnswer a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");
    EXPECT_EQ(a.headers["content-type"].substr(0, 16), "application/json");
    EXPECT_EQ(nlohmann::ordered_json::parse(a.body), nlohmann::ordered_json::parse(DEFAULT_ERROR_BODY)) << a.body;
  }
}

// The process is terminated and must exit with 0 before the logs are read, so they are read only
// after it has ended.
TEST_F(Quildo, LogFilesHoldTheBannerAndMaskedRequests) {
  start();
  call("GET", "/quildo/version?access_token=abc.def-123&device_id=x");
  call("POST", "/quildo/terminate");
  ASSERT_EQ(service_.wait(10), std::optional<int>(0)) << console();

  const std::string error_log = read_file(log_dir() / "error.log");
  EXPECT_NE(error_log.find("INFO  ["), std::string::npos) << error_log;
  EXPECT_NE(error_log.find("] CLIENT   ==> Starting Quildo 2.4.12.82\n"), std::string::npos) << error_log;
  for (const char* line : {"    Server Version: ", "    DB Version: ", "    Uname: ", "    Platform: "}) {
    // The prefix becomes "CLIENT" plus three spaces, the banner's column layout, followed by the
    // indented field name.
    EXPECT_NE(error_log.find(std::string("CLIENT  ") + " " + line), std::string::npos) << line;
  }
  const std::string access_log = read_file(log_dir() / "access.log");
  // The token is replaced by a mask of fixed shape, whatever its length, while the other query
  // parameters stay readable; the two checks below confirm that no fragment of the token remains.
  EXPECT_NE(access_log.find("/quildo/version?access_token=********-****-****-****-************&device_id=x"),
            std::string::npos)
      << access_log;
  EXPECT_EQ(access_log.find("abc"), std::string::npos);
  EXPECT_EQ(access_log.find("def-123"), std::string::npos);
}

TEST_F(Quildo, TerminateAnswersThenEndsTheProcess) {
  start();
  HttpAnswer a = call("POST", "/quildo/terminate");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, R"({"status": "success"})");
  EXPECT_EQ(service_.wait(10), std::optional<int>(0)) << console();
}

// Both cases carry a force value that reads as false, one in the query and one in a form body, and
// in each the test expects no answer at all (status 0) and a clean exit.
TEST_F(Quildo, ForcedTerminateEndsAtOnceWithoutAnswer) {
  struct Case {
    std::string target;
    std::optional<std::string> form;
  };
  const std::vector<Case> cases = {{"/quildo/terminate?force=false", std::nullopt}, {"/quildo/terminate", "force=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The service is started anew on each pass, because the previous pass ended the process.
    start();
    std::map<std::string, std::string> headers;
    // The form content type is sent only with a form body, so the service parses that body as form
    // fields.
    if (c.form) headers["Content-Type"] = "application/x-www-form-urlencoded";
    HttpAnswer a = call("POST", c.target, c.form, headers);
    EXPECT_EQ(a.status, 0) << "an answer came: " << a.body;
    EXPECT_EQ(service_.wait(10), std::optional<int>(0)) << console();
    EXPECT_NE(read_file(log_dir() / "error.log").find("Force quit Quildo."), std::string::npos);
  }
}

TEST_F(Quildo, PlainHttpWhenSslIsOff) {
  service_.write_config("ssl = no\n");
  start(/*tls=*/false);
  HttpAnswer a = call("GET", "/quildo/version");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");
  // A verified TLS call to the same port must fail with status 0, showing that the listener speaks
  // only plain HTTP.
  HttpCall tls_call;
  tls_call.url = "https://" + HOSTNAME + ":9404/quildo/version";
  tls_call.ca_file = dev_root_ca();
  tls_call.resolve = {HOSTNAME + ":9404:127.0.0.1"};
  EXPECT_EQ(http_request(tls_call).status, 0);  // no TLS spoken
}

TEST_F(Quildo, BrokenConfigLeavesTheDefaultsInForce) {
  // "ssl = no" would switch TLS off, but the line without "=" sets the whole file aside.
  service_.write_config("ssl = no\nthis line is broken\n");
  start(/*tls=*/true);
  EXPECT_EQ(call("GET", "/quildo/version").status, 200);
  const std::string error_log = read_file(log_dir() / "error.log");
  EXPECT_NE(error_log.find("ERROR ["), std::string::npos) << error_log;
  EXPECT_NE(error_log.find("[line  3]: 'this line is broken'"), std::string::npos) << error_log;
}

TEST_F(Quildo, UnknownOptionAndBadLevelExitWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-such-option"}, std::vector<std::string>{"--log-level", "loud"}}) {
    std::vector<std::string> argv = {installed_quildo().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Usage errors exit with 2 and `--help` exits with 0; HOME is set to the test's home, so these
    // runs never read the real user's settings.
    EXPECT_EQ(run_command(argv, {{"HOME", service_.home()}}), 2);
  }
  EXPECT_EQ(run_command({installed_quildo().string(), "--help"}, {{"HOME", service_.home()}}), 0);
}

}  // namespace
}  // namespace quildo::testing
