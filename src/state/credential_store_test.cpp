// SPDX-License-Identifier: Apache-2.0
#include "state/credential_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Entries are keyed by the service and account pair: the fourth set replaces the first, and the
// other two pairs stay separate, which leaves three entries.
TEST(MemoryCredentialStore, KeepsOneSecretPerServiceAndAccount) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get("svc", "vantrel"), std::nullopt);
  store.set("svc", "vantrel", "one");
  store.set("svc", "other", "two");
  store.set("svc2", "vantrel", "three");
  store.set("svc", "vantrel", "four");
  EXPECT_EQ(store.get("svc", "vantrel"), "four");
  EXPECT_EQ(store.get("svc", "other"), "two");
  EXPECT_EQ(store.get("svc2", "vantrel"), "three");
  EXPECT_EQ(store.size(), 3u);
}

// ---- the Secret Service ------------------------------------------------------------------------

bool have_session_bus() {
  // An empty address counts as unset, the same as a missing variable.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

// The do-while(0) makes the macro a single statement. GTEST_SKIP returns from the function it is
// written in, so this macro must be used directly in the test body.
#define REQUIRE_SESSION_BUS()                                                                       \
  do {                                                                                              \
    if (!have_session_bus())                                                                        \
      GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset, so no Secret Service can be reached; "    \
                      "run the tests through scripts/with-test-services.sh (scripts/test.sh does)"; \
  } while (0)

// Tries each PATH directory in order and returns the first executable match. When PATH is unset,
// it searches "/usr/bin:/bin".
std::filesystem::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets the entry after the last colon be checked. For "/a::/b", the empty middle entry
  // yields a bare name, which access() resolves against the current directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // An empty path means no executable was found.
  return {};
}

struct Outcome {
  // The value -1 stands for a program that could not be started or did not finish in time.
  int code = -1;
  std::string output;  // standard output and error together
};

// Runs a program (found on PATH) to its end, with a 60-second limit.
Outcome run(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
  TempDir out;
  // Names without a slash are searched on PATH; paths are used as given.
  std::filesystem::path program =
      argv[0].find('/') == std::string::npos ? find_program(argv[0]) : std::filesystem::path(argv[0]);
  // A missing program becomes an outcome rather than an exception, so the caller's expectation
  // prints this message.
  if (program.empty()) return {-1, argv[0] + " is not installed (scripts/setup.sh installs it)"};
  argv[0] = program.string();
  ChildProcess child(argv, env, out / "output");
  std::optional<int> code = child.wait(60);
  // wait() gave no exit code within the limit, so the child is stopped and the code stays -1.
  if (!code) child.kill_now();
  Outcome o;
  o.code = code.value_or(-1);
  // Output is read only if the child created the file.
  if (std::filesystem::exists(out / "output")) o.output = testing::read_file(out / "output");
  return o;
}

std::string unique_service() {
  std::random_device rd;
  // Two random draws give each fixture its own service name, so items left by other runs or other
  // tests cannot match.
  return "quildo-test-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// Removes the test's items from the Secret Service at the end of the test.
class SecretServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without a session bus, secret-tool could not reach a Secret Service.
    if (!have_session_bus()) return;
    for (const std::string& account : accounts_) {
      // Both accounts are cleared whether or not the test stored them, and failures are ignored.
      run({"secret-tool", "clear", "service", service_, "username", account});
    }
  }
  std::string lookup(const std::string& account) {
    Outcome o = run({"secret-tool", "lookup", "service", service_, "username", account});
    // A non-fatal expectation, so the output is still returned and compared by the caller.
    EXPECT_EQ(o.code, 0) << o.output;
    return o.output;
  }

  const std::string service_ = unique_service();
  // These are the accounts that TearDown clears.
  std::vector<std::string> accounts_ = {"vantrel", "someone-else"};
};

TEST_F(SecretServiceTest, StoresReadsAndReplacesSecretsSeenBySecretTool) {
  REQUIRE_SESSION_BUS();
  std::unique_ptr<CredentialStore> store = make_platform_credential_store();
  EXPECT_EQ(store->get(service_, "vantrel"), std::nullopt);

  store->set(service_, "vantrel", "first secret");
  EXPECT_EQ(store->get(service_, "vantrel"), "first secret");
  // The replacement holds a multi-byte UTF-8 sequence, so the round trip is checked beyond ASCII.
  const std::string replaced = "second \xc3\xa9 secret";
  store->set(service_, "vantrel", replaced);
  EXPECT_EQ(store->get(service_, "vantrel"), replaced);
  // secret-tool finds the item by the service and username attributes, which shows the store
  // writes under those names.
  EXPECT_EQ(lookup("vantrel"), replaced);
  EXPECT_EQ(store->get(service_, "someone-else"), std::nullopt);

  // An item that another program stored under the same attributes is found as well.
  Outcome stored = run({"/bin/sh", "-c",
                        "printf %s 'from secret-tool' | secret-tool store --label=test service \"$1\" username "
                        "someone-else",
                        "sh", service_});
  // The service is passed to the shell as $1, so its text is never parsed by the shell.
  ASSERT_EQ(stored.code, 0) << stored.output;
  EXPECT_EQ(store->get(service_, "someone-else"), "from secret-tool");
  // Reading the item that secret-tool stored leaves the store's own item unchanged.
  EXPECT_EQ(store->get(service_, "vantrel"), replaced);
}

TEST_F(SecretServiceTest, KeystoreKeepsItsMasterKeyThere) {
  REQUIRE_SESSION_BUS();
  TempDir dir;
  log::init(dir / "logs", log::LEVEL_DEBUG, /*capture_stderr=*/false);
  db::Database db(dir / "vantrel_edit.db");
  db.create();
  const std::string device = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_TRUE(db.add_cfs_user("alice", "https://cfs.example.com", device).has_value());

  {
    std::unique_ptr<CredentialStore> store = make_platform_credential_store();
    Keystore keystore(db, *store, service_);
    keystore.set_access_token(device, "secret-service-token");
    EXPECT_EQ(keystore.get_access_token(device), "secret-service-token");
  }
  // The keystore and its store are gone at this point, and the master key is read from the Secret
  // Service under account "vantrel".
  const std::string master = lookup("vantrel");
  // Forty-four characters ending in "=" match base64 of 32 bytes: ceil(32/3) × 4 = 44, with one
  // padding character.
  EXPECT_EQ(master.size(), 44u) << master;
  EXPECT_EQ(master.back(), '=');

  // A later process: new store, empty memos; the key comes back from the Secret Service.
  std::unique_ptr<CredentialStore> store = make_platform_credential_store();
  Keystore keystore(db, *store, service_);
  // Only a key loaded from the Secret Service can decrypt the token saved by the earlier keystore.
  EXPECT_EQ(keystore.get_access_token(device), "secret-service-token");
  // Loading the key did not write a new one.
  EXPECT_EQ(lookup("vantrel"), master);

  log::shutdown();
}

// ---- no Secret Service -------------------------------------------------------------------------

constexpr const char* CHILD_MARKER = "QUILDO_TEST_EXPECT_NO_SECRET_SERVICE";
// The gtest filter that makes the child process run only this same test.
constexpr const char* CHILD_TEST = "SecretServiceUnavailable.EveryReadAndWriteFailsClearly";

// Reads the Linux /proc link to this test binary, so the child runs the same executable.
std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// What a process without a reachable Secret Service sees. GLib keeps the first session bus
// connection for the whole process, so each situation runs in a fresh child process: this same
// test, started with CHILD_MARKER set.
void check_store_unavailable() {
  std::unique_ptr<CredentialStore> store = make_platform_credential_store();
  try {
    store->get("quildo.test", "vantrel");
    ADD_FAILURE() << "read succeeded without a Secret Service";
  } catch (const CredentialStoreError& e) {
    // The read error names the backend, the operation, the account and the service.
    EXPECT_NE(std::string(e.what()).find("Secret Service: cannot read the secret of 'vantrel' on 'quildo.test': "),
              std::string::npos)
        << e.what();
  }
  try {
    store->set("quildo.test", "vantrel", "x");
    ADD_FAILURE() << "write succeeded without a Secret Service";
  } catch (const CredentialStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write the secret"), std::string::npos) << e.what();
  }

  // The keystore lets the store's error through rather than turning it into its own.
  TempDir dir;
  db::Database db(dir / "vantrel_edit.db");
  db.create();
  const std::string device = "77777777-1111-4222-8333-444444444444";
  ASSERT_TRUE(db.add_cfs_user("alice", "https://cfs.example.com", device).has_value());
  Keystore keystore(db, *store, "quildo.test");
  // Setting a token needs the store, and its CredentialStoreError reaches the caller unchanged.
  EXPECT_THROW(keystore.set_access_token(device, "a-token"), CredentialStoreError);
}

TEST(SecretServiceUnavailable, EveryReadAndWriteFailsClearly) {
  // When the marker is set, this process is the child: the marker holds the case name, which the
  // trace shows in any failure.
  if (const char* marker = std::getenv(CHILD_MARKER); marker != nullptr && *marker != '\0') {
    SCOPED_TRACE(marker);
    check_store_unavailable();
    return;
  }

  // A session bus on which nobody offers the Secret Service, and no D-Bus service files.
  TempDir bus_dir;
  // A private session bus that listens on a socket in the temporary folder, allows every message
  // and owner, and has no service files, so nothing can be activated on it.
  testing::write_file(bus_dir / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" +
                          (bus_dir / "bus").string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          "<allow own=\"*\"/></policy></busconfig>\n");
  const std::filesystem::path dbus_daemon = find_program("dbus-daemon");
  ASSERT_FALSE(dbus_daemon.empty()) << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  // --nofork keeps the daemon as this test's child, so kill_now can stop it.
  ChildProcess bus({dbus_daemon.string(), "--config-file=" + (bus_dir / "bus.conf").string(), "--nofork"}, {},
                   bus_dir / "bus.log");
  // Waits up to 500 × 10 ms = 5 s for the daemon to create its socket.
  for (int i = 0; i < 500 && !std::filesystem::exists(bus_dir / "bus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(bus_dir / "bus")) << testing::read_file(bus_dir / "bus.log");

  struct Case {
    const char* name;
    std::string address;
  };
  // One address with no socket behind it, so connecting fails; one live bus on which nobody owns
  // the Secret Service name.
  const Case cases[] = {
      {"no bus listening", "unix:path=" + (bus_dir / "nobody-listens").string()},
      {"bus without a Secret Service", "unix:path=" + (bus_dir / "bus").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run({self_executable(), std::string("--gtest_filter=") + CHILD_TEST},
                    {{CHILD_MARKER, c.name}, {"DBUS_SESSION_BUS_ADDRESS", c.address}, {"DISPLAY", ""}});
    EXPECT_EQ(o.code, 0) << o.output;
    // A skipped or filtered-out child would still exit with 0, so the summary line is checked to
    // make sure exactly one test ran and passed.
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test"), std::string::npos) << o.output;
  }
  // Stops the daemon once both cases have run.
  bus.kill_now();
}

}  // namespace
}  // namespace quildo
