// End-to-end tests of the service frame: the installed quildo executable is started with a
// temporary HOME and spoken to over TLS on 127.0.0.1:9404, verifying the chain against the
// development root CA under the local host name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

const std::string HOSTNAME = build::LOCAL_HOSTNAME;
const std::string DEFAULT_ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

// The executable as `cmake --install` lays it out, installed once per test run.
std::filesystem::path installed_quildo() {
  static const std::filesystem::path exe = [] {
    const std::filesystem::path build_dir = dev_dir().parent_path();
    const std::filesystem::path prefix = build_dir / "e2e-install";
    const int rc = run_command({"/usr/bin/env", "cmake", "--install", build_dir.string(), "--prefix", prefix.string()});
    if (rc != 0) throw std::runtime_error("cmake --install failed");
    return prefix / "bin" / "quildo";
  }();
  return exe;
}

class Quildo : public ::testing::Test {
 protected:
  std::filesystem::path config_dir() const { return home_.path() / "VantrelQuildo"; }
  std::filesystem::path log_dir() const { return config_dir() / "logs"; }

  void write_config(const std::string& text) {
    std::filesystem::create_directories(config_dir());
    write_file(config_dir() / "config.txt", text);
  }

  // Starts quildo and waits until it answers on port 9404.
  void start(bool tls = true, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {installed_quildo().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"HOME", home_.path()}},
                                              home_.path() / "console.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      HttpAnswer a = call("GET", "/quildo/version", tls);
      if (a.status != 0) return;
      if (auto rc = process_->wait(0)) FAIL() << "quildo ended early with " << *rc << ": " << console();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "quildo did not answer: " << console();
  }

  std::string console() const {
    std::error_code ec;
    return std::filesystem::exists(home_.path() / "console.txt", ec) ? read_file(home_.path() / "console.txt") : "";
  }

  HttpAnswer call(const std::string& method, const std::string& target, bool tls = true,
                  std::optional<std::string> body = std::nullopt, std::map<std::string, std::string> headers = {}) {
    HttpCall c;
    c.method = method;
    c.url = (tls ? "https://" : "http://") + HOSTNAME + ":9404" + target;
    c.ca_file = dev_root_ca();
    c.resolve = {HOSTNAME + ":9404:127.0.0.1"};
    c.body = std::move(body);
    c.headers = std::move(headers);
    c.timeout = 5;
    return http_request(c);
  }

  void TearDown() override {
    if (process_ && !process_->wait(0)) {
      call("POST", "/quildo/terminate", tls_);
      process_->wait(10);
    }
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> process_;
  bool tls_ = true;
};

TEST_F(Quildo, VersionAnswerAndServerHeaderOnEveryStatus) {
  start();
  HttpAnswer v = call("GET", "/quildo/version?ignored=1");
  ASSERT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.headers["server"], "VantrelQuildo/2.4.12.82");
  EXPECT_EQ(v.headers["content-type"].substr(0, 16), "application/json");
  const auto json = nlohmann::ordered_json::parse(v.body);
  EXPECT_EQ(json.dump(), R"({"status":"success","quildo":{"version":{"major":2,"minor":4,"patch":12,"build":"82"}}})");
  EXPECT_TRUE(json["quildo"]["version"]["build"].is_string());
  EXPECT_TRUE(json["quildo"]["version"]["major"].is_number_integer());

  struct Case {
    std::string method;
    std::string target;
    int status;
  };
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

TEST_F(Quildo, LogFilesHoldTheBannerAndMaskedRequests) {
  start();
  call("GET", "/quildo/version?access_token=abc.def-123&device_id=x");
  call("POST", "/quildo/terminate");
  ASSERT_EQ(process_->wait(10), std::optional<int>(0)) << console();

  const std::string error_log = read_file(log_dir() / "error.log");
  EXPECT_NE(error_log.find("INFO  ["), std::string::npos) << error_log;
  EXPECT_NE(error_log.find("] CLIENT   ==> Starting Quildo 2.4.12.82\n"), std::string::npos) << error_log;
  for (const char* line : {"    Server Version: ", "    DB Version: ", "    Uname: ", "    Platform: "}) {
    EXPECT_NE(error_log.find(std::string("CLIENT  ") + " " + line), std::string::npos) << line;
  }
  const std::string access_log = read_file(log_dir() / "access.log");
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
  EXPECT_EQ(process_->wait(10), std::optional<int>(0)) << console();
}

TEST_F(Quildo, ForcedTerminateEndsAtOnceWithoutAnswer) {
  struct Case {
    std::string target;
    std::optional<std::string> form;
  };
  const std::vector<Case> cases = {{"/quildo/terminate?force=false", std::nullopt},
                                   {"/quildo/terminate", "force=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    start();
    std::map<std::string, std::string> headers;
    if (c.form) headers["Content-Type"] = "application/x-www-form-urlencoded";
    HttpAnswer a = call("POST", c.target, true, c.form, headers);
    EXPECT_EQ(a.status, 0) << "an answer came: " << a.body;
    EXPECT_EQ(process_->wait(10), std::optional<int>(0)) << console();
    EXPECT_NE(read_file(log_dir() / "error.log").find("Force quit Quildo."), std::string::npos);
  }
}

TEST_F(Quildo, PlainHttpWhenSslIsOff) {
  write_config("ssl = no\n");
  tls_ = false;
  start(/*tls=*/false);
  HttpAnswer a = call("GET", "/quildo/version", false);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");
  EXPECT_EQ(call("GET", "/quildo/version", true).status, 0);  // no TLS spoken
}

TEST_F(Quildo, BrokenConfigLeavesTheDefaultsInForce) {
  // "ssl = no" would switch TLS off, but the line without "=" sets the whole file aside.
  write_config("ssl = no\nthis line is broken\n");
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
    EXPECT_EQ(run_command(argv, {{"HOME", home_.path()}}), 2);
  }
  EXPECT_EQ(run_command({installed_quildo().string(), "--help"}, {{"HOME", home_.path()}}), 0);
}

}  // namespace
}  // namespace quildo::testing
