// SPDX-License-Identifier: Apache-2.0
#include "state/signature.hpp"

#include <botan/base64.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "settings/config.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/signatures.hpp"
#include "state/db.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;

// The openssl command, found on PATH (child processes start without a shell).
std::string openssl_program() {
  // When PATH is unset the search falls back to "/usr/bin:/bin"; the directories are tried in PATH
  // order and the first executable hit wins.
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The loop runs while start <= size so that an empty last entry, as in "a:", is still visited;
  // an empty entry yields the relative path "openssl".
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "openssl";
    // X_OK asks whether the file may be executed, so a non-executable file named openssl is passed
    // over.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // When the last entry was taken, end equals the size and start moves one past it, which ends
    // the loop.
    start = end + 1;
  }
  // Reached only after every PATH entry failed the execute check.
  throw std::runtime_error("the openssl command is not on PATH");
}

// Signs `bytes` with the development signing key through the openssl command, independently of
// the verifier under test; returns the Base64 of the DER signature.
std::string openssl_sign(const std::string& bytes) {
  // openssl reads the data and writes the signature through files, so both pass through this
  // scratch directory.
  TempDir work;
  testing::write_file(work / "data", bytes);
  // dgst -sha384 -sign hashes the file with SHA-384 and writes a raw DER signature made with the
  // development key; the verifier under test is not involved.
  const int rc =
      testing::run_command({openssl_program(), "dgst", "-sha384", "-sign", testing::dev_signing_key().string(), "-out",
                            (work / "sig").string(), (work / "data").string()});
  // A non-zero exit status means no usable signature file, so the helper stops here.
  if (rc != 0) throw std::runtime_error("openssl dgst failed");
  const std::string der = testing::read_file(work / "sig");
  // The DER bytes are Base64-encoded in one piece with no line breaks, which is the form the
  // stored records and the simulator's documents carry.
  return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
}

// A port on loopback where nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port; the port is read back and the
  // socket closed without listen, so connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // getsockname reports the port in network byte order, hence ntohs.
  return ntohs(addr.sin_port);
}

// Waits (in real time, for at most 20 s) until `done()` holds.
bool eventually(const std::function<bool()>& done) { return testing::eventually(done, 20); }

// ---- signed bytes -----------------------------------------------------------------------------

TEST(SignedSubjectBytes, KeepsReceivedOrderAndEscapesLikeTheSigner) {
  // Each case pairs the JSON text as received with the exact bytes that must be signed for it.
  struct Case {
    const char* received;  // the subject as it arrives (UTF-8 JSON text)
    const char* signed_bytes;
  };
  const Case cases[] = {
      {R"({"url": "a.example", "accessUrl": "", "expiration": 1700000000})",
       R"({"url":"a.example","accessUrl":"","expiration":1700000000})"},
      {R"({"expiration": 1700000000, "accessUrl": "", "url": "a.example"})",
       R"({"expiration":1700000000,"accessUrl":"","url":"a.example"})"},
      {"{\"name\": \"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", R"({"name":"Caf\u00e9 \u20ac \ud83d\ude00"})"},
      {R"({"s": "q\" b\\ n\n r\r t\t b\b f\f /"})", R"({"s":"q\" b\\ n\n r\r t\t b\b f\f /"})"},
      {R"({"c": "\u0001\u001F\u007f"})", R"({"c":"\u0001\u001f\u007f"})"},
      {R"({"n": -12, "b": true, "f": false, "z": null, "l": [1, {"x": []}], "o": {}})",
       R"({"n":-12,"b":true,"f":false,"z":null,"l":[1,{"x":[]}],"o":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    // ordered_json keeps members in parse order, which is what lets the order survive into the
    // signed bytes.
    EXPECT_EQ(signed_subject_bytes(ordered_json::parse(c.received)), c.signed_bytes);
    // The simulator's signer writes the same bytes.
    EXPECT_EQ(sim::statement_bytes(ordered_json::parse(c.received)), c.signed_bytes);
  }
}

// ---- fixture: a real database, log and HTTPS simulator ------------------------------------------

class SignatureTest : public ::testing::Test {
 protected:
  // The clock starts at the current wall-clock second and then moves only when a test advances it.
  // Logging goes under the temporary directory so error_log() can read it back. The simulator
  // serves HTTPS with the development certificate on a port of its own, and netloc_ and origin_
  // name that port.
  SignatureTest() {
    // Flooring keeps now() a whole number of seconds, so expirations built from it compare
    // exactly.
    clock_.set(std::floor(static_cast<double>(std::time(nullptr))));
    // stderr is not captured, so only the log files under dir_ hold the plugin's lines.
    log::init(dir_ / "logs", log::LEVEL_DEBUG, /*capture_stderr=*/false);
    db_.create();
    sim::SimOptions sim_options;
    sim_options.clock = &clock_;
    sim_options.cert_file = testing::dev_provisioned_dir() / "cert.txt";
    sim_options.key_file = testing::dev_provisioned_dir() / "pkey.txt";
    sim_ = std::make_unique<sim::CloudSim>(sim_options);
    sim_->start();
    config_ = default_local_config();
    // netloc_ is host and port together; validation tests pass it as the name that a statement's
    // url member must hold.
    netloc_ = "127.0.0.1:" + std::to_string(sim_->port());
    origin_ = "https://" + netloc_;
  }
  // The plugin goes first because it was built on the bus, database, clock and config members. The
  // log shuts down in the destructor body, before dir_, which holds the log files, is destroyed.
  ~SignatureTest() override {
    plugin_.reset();
    sim_.reset();
    log::shutdown();
  }

  // The plugin is built only on the first call. primary_port matters only then, and later calls
  // return the same object whatever port they pass.
  DomainSignature& plugin(std::optional<int> primary_port = std::nullopt) {
    if (!plugin_) {
      DomainSignatureOptions options;
      options.primary_port = primary_port.value_or(sim_->port());
      options.transport.ca_file = testing::dev_root_ca();
      // The CA file lets the plugin trust the simulator's development certificate over HTTPS.
      plugin_ = std::make_unique<DomainSignature>(bus_, db_, clock_, config_, netloc_, options);
    }
    return *plugin_;
  }

  // Before the first error line the file may not exist yet; the error_code overload keeps exists()
  // from throwing and the result is then empty.
  std::string error_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "logs" / "error.log", ec)) return "";
    return testing::read_file(dir_ / "logs" / "error.log");
  }
  bool logged(const std::string& text) const { return error_log().find(text) != std::string::npos; }
  // The level name that begins the first error.log line holding `text` ("" when none does).
  std::string level_of(const std::string& text) const {
    // Returns the level word that opens the line. For a line "INFO ... UTIL  Domain signature is
    // expired" and that text, it returns "INFO".
    const std::string log = error_log();
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return "";
    // rfind from the match position finds the newline that ends the previous line; when there is
    // none, the match is on the first line and the level starts at offset 0.
    const std::size_t start = log.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return log.substr(begin, log.find(' ', begin) - begin);
  }

  // The manual clock's time, truncated to whole seconds.
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.time()); }
  // Members are built in url, accessUrl, expiration order, and ordered_json keeps that order in
  // both the signed bytes and the dump.
  ordered_json subject(const std::string& url, const std::string& access_url, std::int64_t expires_in = 3600) const {
    return ordered_json{{"url", url}, {"accessUrl", access_url}, {"expiration", now() + expires_in}};
  }
  // Stores a record for `origin` signed by the independent signer.
  void store_record(const std::string& origin, const ordered_json& subj, std::int64_t revision = 1) {
    // The signature covers the canonical bytes, while the stored subject is the compact dump; both
    // come from the same ordered value, so they agree.
    db_.add_domain(revision, openssl_sign(signed_subject_bytes(subj)), subj.dump(), origin);
  }
  std::size_t requests_of(std::string_view route) const { return sim_->requests_of(route).size(); }

  TempDir dir_;
  // The database path lies inside dir_, so dir_ must be declared above db_ to be initialised
  // first.
  db::Database db_{dir_ / "vantrel_edit.db"};
  // Time moves only through set and advance. The tests read waiters() to know how many validations
  // are blocked waiting on it.
  ManualClock clock_;
  Bus bus_;
  // Tests change these fields between validate calls on a plugin that already exists and expect
  // the later calls to follow them.
  LocalConfig config_;
  std::unique_ptr<sim::CloudSim> sim_;
  std::string netloc_;
  std::string origin_;
  std::unique_ptr<DomainSignature> plugin_;
};

// ---- check_signature ---------------------------------------------------------------------------

TEST_F(SignatureTest, CheckSignatureVerifiesBytesFieldsAndExpiry) {
  DomainSignature& p = plugin();
  // The reference time is 10 s ahead of now; a subject expiring exactly at it is accepted, and one
  // expiring a second earlier is expired.
  const std::int64_t ref = now() + 10;
  const ordered_json good = {{"url", "a.example"}, {"accessUrl", "b.example"}, {"expiration", ref}};
  const std::string good_sig = openssl_sign(signed_subject_bytes(good));
  // Signing each subject's own bytes means only the field checks can reject these, never the
  // signature.
  auto signed_as_is = [](const ordered_json& s) { return std::pair{s, openssl_sign(signed_subject_bytes(s))}; };

  struct Case {
    std::string name;
    ordered_json subject;
    std::string signature;
    bool accepted;
    std::string log;
  };
  // Same members as good in another order; good_sig covers good's byte order, so this one must
  // fail verification.
  const ordered_json reordered = {{"accessUrl", "b.example"}, {"url", "a.example"}, {"expiration", ref}};
  auto [expired, expired_sig] = signed_as_is({{"url", "a.example"}, {"accessUrl", ""}, {"expiration", ref - 1}});
  auto [no_access, no_access_sig] = signed_as_is({{"url", "a.example"}, {"expiration", ref}});
  // url is empty and accessUrl is null; the case table expects this to count as both names empty.
  auto [empty, empty_sig] = signed_as_is({{"url", ""}, {"accessUrl", nullptr}, {"expiration", ref}});
  auto [unicode, unicode_sig] =
      signed_as_is(ordered_json::parse("{\"url\": \"caf\xc3\xa9.example\", \"accessUrl\": \"\xf0\x9f\x98\x80\", "
                                       "\"expiration\": " +
                                       std::to_string(ref) + "}"));
  // Base64 broken over lines, with stray characters: they are skipped.
  std::string noisy_sig = good_sig.substr(0, 20) + "\n!" + good_sig.substr(20, 30) + " \t" + good_sig.substr(50);
  const Case cases[] = {
      {"valid, expiring exactly at the reference time", good, good_sig, true, ""},
      {"stray characters in the Base64", good, noisy_sig, true, ""},
      {"non-ASCII members", unicode, unicode_sig, true, ""},
      {"members in another order", reordered, good_sig, false, "Domain signature is invalid for "},
      {"signature not DER", good, "AAAA", false, "Domain signature is invalid for "},
      {"expired", expired, expired_sig, false, "Domain signature is expired"},
      {"accessUrl missing", no_access, no_access_sig, false, "Domain signature is missing at least one of mandatory"},
      {"both names empty", empty, empty_sig, false, "Domain signature is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the lines this check appends are examined: the log size is taken before the call and
    // the tail after it.
    const std::size_t before = error_log().size();
    EXPECT_EQ(p.check_signature(c.signature, c.subject, ref), c.accepted);
    const std::string lines = error_log().substr(before);
    // An accepted signature must add no error-log line at all.
    if (c.accepted) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
    }
  }
  // Expiry is logged at INFO while missing or empty names are WARNING; each message is located by
  // its first occurrence in the log.
  EXPECT_EQ(level_of("UTIL  Domain signature is expired"), "INFO");
  EXPECT_EQ(level_of("UTIL  Domain signature is missing at least one of mandatory fields"), "WARNING");
  EXPECT_EQ(level_of("UTIL  Domain signature is empty"), "WARNING");
  // The invalid-signature line quotes the subject compactly in its received order.
  EXPECT_TRUE(logged("UTIL  Domain signature is invalid for '{\"accessUrl\":\"b.example\",\"url\":\"a.example\""));

  // Malformed values raise out of the check.
  EXPECT_THROW(p.check_signature("A", good, ref), DomainSignatureError);
  // A subject that is an array rather than an object also throws.
  EXPECT_THROW(p.check_signature(good_sig, ordered_json::array({1}), ref), DomainSignatureError);
  // The signature is fine but the expiration is a string, which throws instead of counting as
  // expired.
  auto [text_expiry, text_expiry_sig] = signed_as_is({{"url", "a"}, {"accessUrl", ""}, {"expiration", "soon"}});
  EXPECT_THROW(p.check_signature(text_expiry_sig, text_expiry, ref), DomainSignatureError);
}

// ---- iter_subject --------------------------------------------------------------------------------

TEST(IterSubject, YieldsUrlMembersInOrderWithTheirCauFlag) {
  // The expected list shows which members count as names: keys that end in "url" in any case and
  // otherwise hold only letters, digits or underscores; "url2", "my-url", "Url_" and the non-ASCII
  // key are skipped. The flag is false only for the key "url" exactly, a non-string value yields
  // an empty name, and the results keep the subject's member order.
  const ordered_json subject = ordered_json::parse(
      R"({"expiration": 1, "accessUrl": "b", "url": "a", "portalURL": "c", "URL": "d", "url2": "x",
          "my-url": "x", "Url_": "x", "name": "x", "_url": 5, "caféurl": "x"})");
  const std::vector<SubjectName> expected = {{"b", true}, {"a", false}, {"c", true}, {"d", true}, {"", true}};
  EXPECT_EQ(DomainSignature::iter_subject(subject), expected);
}

// ---- validate: cached records --------------------------------------------------------------------

TEST_F(SignatureTest, CachedRecordAdmitsListedNamesUnderTheCauRule) {
  // The record lists a.example as url, b.example as accessUrl and c.example:8443 as portalUrl, so
  // only a.example carries the false flag.
  const std::string origin = "https://a.example";
  store_record(origin, {{"url", "a.example"},
                        {"accessUrl", "b.example"},
                        {"portalUrl", "c.example:8443"},
                        {"expiration", now() + 3600}});
  struct Case {
    std::string name;
    std::optional<bool> cau;
    bool cau_check;
    bool admitted;
    std::vector<std::string> logs;
  };
  // With the CAU check on, a.example is refused only when cau is true, and b.example only when cau
  // is false. With the check off both are admitted. A port is part of the name, so c.example
  // without :8443 is not listed, and d.example appears nowhere.
  const Case cases[] = {
      {"https://a.example", std::nullopt, true, true, {}},
      {"https://a.example", false, true, true, {}},
      {"https://a.example",
       true,
       true,
       false,
       {"WARNING", "Domain signature CAU is required", "ERROR",
        "Rejecting domain that is not included in the signature subject: 'a.example'"}},
      {"https://a.example", true, false, true, {}},
      {"https://b.example", false, true, false, {"Domain signature CAU is forbidden"}},
      {"https://b.example", false, false, true, {}},
      {"https://b.example", true, true, true, {}},
      {"https://c.example:8443", true, true, true, {}},
      {"https://c.example", std::nullopt, false, false, {"not included in the signature subject: 'c.example'"}},
      {"https://d.example", std::nullopt, false, false, {"not included in the signature subject: 'd.example'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " cau=" + (c.cau ? (*c.cau ? "true" : "false") : "none") +
                 " check=" + (c.cau_check ? "on" : "off"));
    // The plugin is built once, on the first validate, and each case only flips this flag on the
    // shared config.
    config_.domain_cau_check = c.cau_check;
    const std::size_t before = error_log().size();
    // fetch=false forbids a network request, so every answer comes from the stored record.
    EXPECT_EQ(plugin().validate(origin, c.name, c.cau, /*fetch=*/false), c.admitted);
    const std::string lines = error_log().substr(before);
    // Expected lines must appear in the given order: each search starts where the previous match
    // was found.
    std::size_t at = 0;
    for (const std::string& text : c.logs) {
      at = lines.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << " in order in:\n" << lines;
    }
    // A record that verifies stays cached, whether or not it names the host.
    EXPECT_TRUE(db_.get_domain(origin).has_value());
  }
  // No case reached the simulator: a cached record that verifies is enough, even when it refuses
  // the host.
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 0u);
}

TEST_F(SignatureTest, WithoutOriginTheRecordIsLookedUpByNameAndNothingIsFetched) {
  // The record is keyed by the name, which here also serves as the origin.
  store_record("https://a.example", subject("a.example", ""));
  EXPECT_TRUE(plugin().validate(std::nullopt, "https://a.example", false, false));
  // An empty origin string is treated like no origin, and fetch=true still makes no request here.
  EXPECT_TRUE(plugin().validate(std::string(), "https://a.example", false, true));
  // No record exists for other.example and, without an origin, nothing is fetched, so it is
  // refused; the log quotes the host without its scheme.
  EXPECT_FALSE(plugin().validate(std::nullopt, "https://other.example", false, true));
  EXPECT_TRUE(logged("UTIL  Rejecting untrusted domain: 'other.example'"));
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 0u);
}

// Each case stores a record that fails for another reason: a row with revision 2 while fetched
// rows carry revision 1, an expired subject, a subject that is not JSON or is empty, or a
// signature over other bytes.
TEST_F(SignatureTest, RecordThatNoLongerVerifiesIsDeletedAndFetchedAgain) {
  struct Case {
    std::string name;
    std::function<void()> store;
  };
  const Case cases[] = {
      {"earlier key revision", [&] { store_record(origin_, subject(netloc_, ""), 2); }},
      {"expired", [&] { store_record(origin_, subject(netloc_, "", -60)); }},
      {"subject not JSON", [&] { db_.add_domain(1, openssl_sign("{}"), "{not json", origin_); }},
      {"subject empty", [&] { db_.add_domain(1, openssl_sign("{}"), "{}", origin_); }},
      {"signature of other bytes", [&] { db_.add_domain(1, openssl_sign("x"), subject(netloc_, "").dump(), origin_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.store();
    // Without fetching, the bad record is dropped and the domain refused.
    EXPECT_FALSE(plugin().validate(origin_, origin_, std::nullopt, /*fetch=*/false));
    EXPECT_FALSE(db_.get_domain(origin_).has_value());
    // The bad record is stored again so the fetching check below must replace it, not just fill an
    // empty slot.
    c.store();
    // Clearing the recorded requests makes the count below cover this case only.
    sim_->clear_requests();
    // Default arguments fetch; one request to the primary route replaces the row with the freshly
    // fetched revision 1.
    EXPECT_TRUE(plugin().validate(origin_, origin_));
    EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE), 1u);
    std::optional<db::DomainRow> row = db_.get_domain(origin_);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->revision, 1);
    // Deleting the row lets the next case start from an empty table.
    db_.delete_domain(origin_);
  }
}

TEST_F(SignatureTest, MalformedRecordFailsTheValidationWithAWarning) {
  // A signature of one Base64 character cannot be decoded.
  db_.add_domain(1, "A", subject("a.example", "").dump(), "https://a.example");
  // Where check_signature throws on such a value, validate catches the error, refuses the domain
  // and logs a WARNING that carries the error text.
  EXPECT_FALSE(plugin().validate("https://a.example", "https://a.example", std::nullopt, false));
  EXPECT_EQ(level_of("UTIL  Validation of 'https://a.example' domain failed: Invalid base64"), "WARNING");
}

// ---- validate: fetching ----------------------------------------------------------------------------

TEST_F(SignatureTest, FetchedStatementIsStoredAsReceivedAndServesLaterChecks) {
  // Members in an unusual order and non-ASCII text, signed by the independent signer over the
  // bytes the statement server signs.
  const std::string host = "127.0.0.1";
  // The expiration is an hour ahead, well past any expiry margin.
  const std::string exp = std::to_string(now() + 3600);
  const std::string signed_bytes =
      R"({"note":"Z\u00fcrich \ud83d\ude00","expiration":)" + exp + R"(,"accessUrl":"","url":")" + netloc_ + R"("})";
  const std::string subject_text = "{\"note\": \"Z\xc3\xbcrich \xf0\x9f\x98\x80\", \"expiration\": " + exp +
                                   ", \"accessUrl\": \"\", \"url\": \"" + netloc_ + "\"}";
  const std::string signature = openssl_sign(signed_bytes);
  // set_document serves this exact body for the host, so the plugin sees the members in this
  // unusual order.
  sim_->signatures().set_document(host, R"({"signature": ")" + signature + R"(", "subject": )" + subject_text + "}");

  EXPECT_TRUE(plugin().validate(origin_, origin_));
  std::optional<db::DomainRow> row = db_.get_domain(origin_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->signature, signature);
  EXPECT_EQ(row->origin, origin_);
  EXPECT_EQ(row->subject, R"({"note": "Z\u00fcrich \ud83d\ude00", "expiration": )" + exp +
                              R"(, "accessUrl": "", "url": ")" + netloc_ + R"("})");
  EXPECT_EQ(level_of("UTIL  Accepting '" + netloc_ + "' domain signature: '{\"note\": "), "INFO");

  // The primary request carried the statement headers and no authorisation.
  std::vector<sim::RecordedRequest> fetched = sim_->requests_of(sim::ROUTE_SIGNATURE);
  ASSERT_EQ(fetched.size(), 1u);
  // The primary URL asks for revision 1 through a query parameter on the simulator's port.
  EXPECT_EQ(fetched[0].target, "/rest/public/1.0/workgroup/signature?revision=1");
  EXPECT_EQ(fetched[0].header("Accept"), "application/json");
  EXPECT_EQ(fetched[0].header("Connection"), "Close");
  EXPECT_NE(fetched[0].header("User-Agent").value_or("").find("Vantrel/"), std::string::npos);
  // The statement is public, so the request carries no credentials.
  EXPECT_FALSE(fetched[0].header("Authorization").has_value());

  // Later checks, including the edit check that may not fetch, use the record.
  EXPECT_TRUE(plugin().validate(origin_, origin_));
  // fetch=false still succeeds because the stored row answers it.
  EXPECT_TRUE(plugin().validate(origin_, origin_, false, false));
  // Exactly one request across all three checks proves the later two were served from the
  // database.
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 1u);
}

TEST_F(SignatureTest, StatementNotNamingTheHostIsKeptButRefuses) {
  // The statement verifies but names other.example, not the simulator's host and port.
  sim_->signatures().set_subject("127.0.0.1", subject("other.example", ""));
  EXPECT_FALSE(plugin().validate(origin_, origin_));
  // The signature itself is accepted and logged before the name check refuses the host.
  EXPECT_TRUE(logged("Accepting '" + netloc_ + "' domain signature"));
  EXPECT_TRUE(logged("Rejecting domain that is not included in the signature subject: '" + netloc_ + "'"));
  // The record stays, so the second check below refuses from the database without fetching again.
  EXPECT_TRUE(db_.get_domain(origin_).has_value());
  EXPECT_FALSE(plugin().validate(origin_, origin_));
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 1u);
}

TEST_F(SignatureTest, RefusedStatementsAreNotStored) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log;
  };
  // Expects a statement that expires only 5 s after the clock's time to be refused as expired.
  const Case cases[] = {
      {"expires 5 s ahead", [&] { sim_->signatures().set_subject("127.0.0.1", subject(netloc_, "", 5)); },
       "UTIL  Domain signature is expired"},
      {"bad signature",
       [&] {
         // Both routes serve a bad signature, so no route can supply a valid one.
         sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::bad_signature);
         sim_->signatures().set_switch(sim::ROUTE_SIGNATURE_FALLBACK, sim::StatementSwitch::bad_signature);
       },
       "UTIL  Domain signature is invalid for "},
      {"expired statement switch",
       [&] { sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::expired); },
       "UTIL  Domain signature is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Only the lines added by this check are examined.
    const std::size_t before = error_log().size();
    EXPECT_FALSE(plugin().validate(origin_, origin_));
    const std::string lines = error_log().substr(before);
    EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
    // Each refused fetch also logs the host with its port as untrusted.
    EXPECT_NE(lines.find("UTIL  Rejecting untrusted domain: '" + netloc_ + "'"), std::string::npos) << lines;
    EXPECT_FALSE(db_.get_domain(origin_).has_value());
    // Resets the simulator's document and switches so the next case starts from a served
    // statement.
    sim_->signatures().clear_host("127.0.0.1");
    sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::serve);
    sim_->signatures().set_switch(sim::ROUTE_SIGNATURE_FALLBACK, sim::StatementSwitch::serve);
    // Without this the host's remembered failure would refuse the next case without any fetch.
    clock_.advance(DOMAIN_FETCH_FAILURE_MEMORY);  // the host's failure is forgotten
  }
}

TEST_F(SignatureTest, FallbackOnlyAfterNotFoundAnswers) {
  // The primary URL built the way the plugin logs it.
  const std::string primary_url =
      "https://127.0.0.1:" + std::to_string(sim_->port()) + "/rest/public/1.0/workgroup/signature?revision=1";
  // The fallback is fetched from the configured netloc, which here is the simulator itself.
  const std::string fallback_url = "https://" + netloc_ + "/quildo/signatures/127.0.0.1.1.json";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool admitted;
    bool fallback_tried;
    std::string log;
  };
  auto primary_switch = [&](sim::StatementSwitch s) {
    // The switch value is captured by copy, since s is a parameter of the outer lambda and is gone
    // once it returns.
    return [&, s] { sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, s); };
  };
  auto primary_answers = [&](int status, std::string body) {
    // status and body are captured by copy for the same reason.
    return [&, status, body] {
      sim_->inject(sim::ROUTE_SIGNATURE, sim::Fault::answer(status, {{"Content-Type", "application/json"}}, body));
    };
  };
  // 404, 302, 410, a non-JSON body and a body without a subject all move on to the fallback, which
  // then serves a valid statement. 500 and 503 stop at once without the fallback, and the table
  // expects the log to say "error code" for them instead of "status code".
  const Case cases[] = {
      {"404", primary_switch(sim::StatementSwitch::not_found), true, true,
       "UTIL  Did not find domain signature at '" + primary_url + "': Server responded with 404 status code"},
      {"302 is not followed", primary_switch(sim::StatementSwitch::redirect), true, true,
       "Server responded with 302 status code"},
      {"410", primary_answers(410, "{}"), true, true, "Server responded with 410 status code"},
      {"body not JSON", primary_answers(200, "<html>"), true, true,
       "UTIL  Failed to parse response data from '" + primary_url + "'"},
      {"no subject", primary_answers(200, R"({"signature": "AAAA"})"), true, true,
       "UTIL  Invalid domain signature value for '" + primary_url + "'"},
      {"500", primary_switch(sim::StatementSwitch::server_error), false, false,
       "UTIL  Failed to fetch data from '" + primary_url + "': Server responded with 500 error code"},
      {"503", primary_answers(503, "{}"), false, false, "Server responded with 503 error code"},
      {"fallback 404 too",
       [&] {
         sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::not_found);
         sim_->signatures().set_switch(sim::ROUTE_SIGNATURE_FALLBACK, sim::StatementSwitch::not_found);
       },
       false, true, "UTIL  Did not find domain signature at '" + fallback_url + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    c.arrange();
    const std::size_t before = error_log().size();
    EXPECT_EQ(plugin().validate(origin_, origin_), c.admitted);
    const std::string lines = error_log().substr(before);
    EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
    // Every case makes exactly one request to the primary route; redirects are not retried there.
    EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE), 1u);
    EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE_FALLBACK), c.fallback_tried ? 1u : 0u);
    // The redirect's target must never be requested, which shows the 302 was not followed.
    for (const sim::RecordedRequest& r : sim_->requests()) EXPECT_NE(r.path, sim::REDIRECT_TARGET);
    // A row exists only when the domain was admitted.
    EXPECT_EQ(db_.get_domain(origin_).has_value(), c.admitted);
    db_.delete_domain(origin_);
    sim_->clear_faults();
    sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::serve);
    sim_->signatures().set_switch(sim::ROUTE_SIGNATURE_FALLBACK, sim::StatementSwitch::serve);
    // Forgets the host's failure so that the next case fetches again.
    clock_.advance(DOMAIN_FETCH_FAILURE_MEMORY);  // the host's failure is forgotten
  }
}

TEST_F(SignatureTest, RefusedConnectionDoesNotFallBack) {
  // Nothing listens on this port, so the connection to the primary is refused.
  const int port = closed_port();
  DomainSignature& p = plugin(port);
  EXPECT_FALSE(p.validate(origin_, origin_));
  EXPECT_TRUE(logged("UTIL  Failed to fetch data from 'https://127.0.0.1:" + std::to_string(port) +
                     "/rest/public/1.0/workgroup/signature?revision=1': "));
  // The fallback lives on the simulator, so zero requests there shows a refused connection does
  // not trigger it.
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 0u);
}

TEST_F(SignatureTest, FailedFetchesBackOffFromAFewSecondsAndASuccessForgetsThem) {
  DomainSignature& p = plugin();
  // Each row: seconds the clock moves, whether the primary URL fails (a server error, taken for a
  // blip of the network: no fallback), whether the check reaches the simulator, and its answer.
  struct Step {
    // Seconds the manual clock moves before this step's check.
    double advance;
    bool fails;
    bool fetched;
    bool admitted;
  };
  // The clock reads 0, 4, 5.5, 11.5, 16, 35 and 36.5. Failures at 0, 5.5 and 16 set back-offs of
  // 5, 10 and 20 s, ending at 5, 15.5 and 36. So the checks at 4, 11.5 and 35 fall inside a
  // back-off, and the ones at 5.5, 16 and 36.5 fall after it.
  const std::vector<Step> steps = {
      {0, true, true, false},     // the first fetch meets a blip
      {4, false, false, false},   // refused without a fetch for the first back-off
      {1.5, true, true, false},   // tried again after it, and fails again
      {6, false, false, false},   // the back-off has doubled to 10 s
      {4.5, true, true, false},   // a third failure in a row: 20 s
      {19, false, false, false},  // still within it
      {1.5, false, true, true},   // the blip is over: stored
  };
  std::size_t fetches = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    clock_.advance(step.advance);
    // The last step succeeds without clearing faults, so the test relies on each injected 503
    // answering a single request.
    if (step.fails) sim_->inject(sim::ROUTE_SIGNATURE, sim::Fault::answer(503));
    EXPECT_EQ(p.validate(origin_, origin_), step.admitted);
    if (step.fetched) ++fetches;
    // The running count tells refusals inside a back-off, which add no request, from real fetches.
    EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE), fetches);
  }
  // A later failure of the same host starts from the first back-off again.
  db_.delete_domain(origin_);
  clock_.advance(3600);
  sim_->inject(sim::ROUTE_SIGNATURE, sim::Fault::answer(503));
  EXPECT_FALSE(p.validate(origin_, origin_));
  // After 5.5 s the host is tried again, so the back-off restarted at its first step rather than
  // continuing from 20 s.
  clock_.advance(5.5);
  EXPECT_TRUE(p.validate(origin_, origin_));
  // Two more primary requests: the failed one and the successful retry.
  EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE), fetches + 2);
}

TEST_F(SignatureTest, AllowListRefusesOtherHostsBeforeAnyLookup) {
  // The allow list holds a bare host, while the name checked is host:port.
  config_.domains = std::vector<std::string>{"a.example", "127.0.0.1"};
  store_record(origin_, subject(netloc_, ""));
  // The host with its port is not "127.0.0.1".
  EXPECT_FALSE(plugin().validate(origin_, origin_));
  EXPECT_EQ(level_of("UTIL  Domain signature name is not on the allowed list"), "WARNING");
  // Refusal by the list happens before any lookup, so no "Rejecting" line appears.
  EXPECT_FALSE(logged("Rejecting"));
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 0u);

  config_.domains = std::vector<std::string>{"a.example", netloc_};
  EXPECT_TRUE(plugin().validate(origin_, origin_));
  config_.domains = std::vector<std::string>{};
  // An empty allow list restricts nothing.
  EXPECT_TRUE(plugin().validate(origin_, origin_));
}

// ---- the worker: time-out, cancellation, exit --------------------------------------------------------

TEST_F(SignatureTest, SlowCheckTimesOutThenStoresItsRecordLater) {
  DomainSignature& p = plugin();
  // The primary answers after half a second of real time; the validations wait on the manual
  // clock, which the test moves 12 s ahead while the fetch is under way.
  sim_->inject(sim::ROUTE_SIGNATURE, sim::Fault::delay(0.5));
  const std::string other = "https://localhost:" + std::to_string(sim_->port());
  auto slow = std::async(std::launch::async, [&] { return p.validate(origin_, origin_); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the slow fetch has reached the simulator, so the second check is sure to queue
  // behind it.
  while (sim_->requests_of(sim::ROUTE_SIGNATURE).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto queued = std::async(std::launch::async, [&] { return p.validate(other, other); });
  // Both validations are blocked on the manual clock before it moves.
  while (clock_.waiters() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(clock_.waiters(), 2);
  // Moving the clock 12 s ends both waits with a time-out; the fetch itself goes on in real time.
  clock_.advance(12);
  EXPECT_FALSE(slow.get());
  EXPECT_FALSE(queued.get());
  EXPECT_EQ(level_of("UTIL  Validation of '" + origin_ + "' domain timed out"), "WARNING");
  EXPECT_TRUE(logged("UTIL  Validation of '" + other + "' domain timed out"));

  // The started check runs to its end and stores the record; the queued one never ran.
  while (!db_.get_domain(origin_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(db_.get_domain(origin_).has_value());
  // Later checks, including the one that may not fetch, use the stored row.
  EXPECT_TRUE(p.validate(origin_, origin_));
  EXPECT_TRUE(p.validate(origin_, origin_, false, false));
  EXPECT_EQ(requests_of(sim::ANY_ROUTE), 1u);
  // The queued check was never started, so no row exists for localhost.
  EXPECT_FALSE(db_.get_domain(other).has_value());
}

// ---- the origin check under a flood of unknown origins -----------------------------------------

TEST_F(SignatureTest, KnownDomainIsAnsweredWhileAFetchHangsAndAFailedHostIsRemembered) {
  testing::SilentListener silent;
  DomainSignatureOptions options;
  // The silent listener takes connections and never answers, so every fetch hangs until its real
  // one-second time-out.
  options.primary_port = silent.port();
  options.transport.ca_file = testing::dev_root_ca();
  options.fetch_timeout = 1;  // real seconds: how long the silent server holds each fetch
  DomainSignature p(bus_, db_, clock_, config_, netloc_, options);
  store_record(origin_, subject(netloc_, ""));

  const std::string hostile = "https://127.0.0.2";
  auto hanging = std::async(std::launch::async, [&] { return p.validate(hostile, hostile); });
  // Waits until the fetch has connected and its caller is blocked on the manual clock.
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1 && clock_.waiters() == 1; }));

  // The cloud page's origin and cloud URL checks answer from the record while the fetch hangs; the
  // manual clock has not moved, so a check queued behind the fetch could never return.
  auto known = std::async(std::launch::async, [&] {
    // These checks need only the stored record; if they queued behind the hanging fetch they would
    // block, since the manual clock does not move.
    return p.validate(origin_, origin_) && p.validate(origin_, origin_, false, false) &&
           p.validate(std::nullopt, origin_, false, false);
  });
  // Fails rather than hangs if the known checks were blocked behind the fetch.
  ASSERT_EQ(known.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(known.get());

  // Moving past DOMAIN_SIGNATURE_TIMEOUT releases the caller; the fetch ends later at its own real
  // time-out.
  clock_.advance(DOMAIN_SIGNATURE_TIMEOUT + 1);
  EXPECT_FALSE(hanging.get());
  ASSERT_TRUE(eventually([&] { return logged("UTIL  Failed to fetch data from 'https://127.0.0.2:"); }));
  // The same origin joins the fetch while it ends (it is remembered in the same step as it ends) or
  // is refused once remembered; another origin on the host could start a fetch of its own before.
  EXPECT_FALSE(p.validate(hostile, hostile));

  // The host failed: for ten minutes any origin on it is refused at once, without a connection.
  for (const std::string& again : {hostile, hostile + ":8443", std::string("https://127.0.0.2/x")}) {
    SCOPED_TRACE(again);
    EXPECT_FALSE(p.validate(again, again));
  }
  // No refused check opened a second connection, and none is left waiting on the clock.
  EXPECT_EQ(silent.connections(), 1u);
  EXPECT_EQ(clock_.waiters(), 0);

  // Once DOMAIN_FETCH_FAILURE_MEMORY has passed the host may be fetched again, which opens a
  // second connection.
  clock_.advance(DOMAIN_FETCH_FAILURE_MEMORY);
  auto retried = std::async(std::launch::async, [&] { return p.validate(hostile, hostile); });
  EXPECT_TRUE(eventually([&] { return silent.connections() == 2 && clock_.waiters() == 1; }));
  clock_.advance(DOMAIN_SIGNATURE_TIMEOUT + 1);
  EXPECT_FALSE(retried.get());
}

TEST_F(SignatureTest, FetchesOfUnknownOriginsAreBoundedAndRefusalsLoggedOncePerMinute) {
  testing::SilentListener silent;
  DomainSignatureOptions options;
  options.primary_port = silent.port();
  options.transport.ca_file = testing::dev_root_ca();
  options.fetch_timeout = 1;
  DomainSignature p(bus_, db_, clock_, config_, netloc_, options);
  auto origin = [](int i) { return "https://127.0.0." + std::to_string(i); };

  // One fetch runs, MAX_QUEUED_FETCHES wait behind it: every waiting place is taken.
  std::vector<std::future<bool>> waiting;
  for (int i = 2; i < 2 + 1 + static_cast<int>(MAX_QUEUED_FETCHES); ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] { return p.validate(origin(i), origin(i)); }));
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == static_cast<int>(waiting.size()); }));
  }
  ASSERT_EQ(MAX_QUEUED_FETCHES + 1, MAX_FETCH_WAITERS);
  // Beyond them, a new origin and another caller for a queued one are refused at once.
  EXPECT_FALSE(p.validate(origin(20), origin(20)));
  EXPECT_FALSE(p.validate(origin(21), origin(21)));
  // origin 3 already has a queued fetch, but another caller for it is refused too, since there is
  // no place left to wait.
  EXPECT_FALSE(p.validate(origin(3), origin(3)));
  EXPECT_EQ(clock_.waiters(), static_cast<int>(MAX_FETCH_WAITERS));
  auto count = [&](const std::string& text) {
    const std::string log = error_log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Only the first refusal in the burst is logged; the later ones are counted silently.
  EXPECT_EQ(count("Too many domain signatures to fetch at once"), 1u);
  EXPECT_FALSE(logged("Rejecting untrusted domain: '127.0.0.21'"));  // no line per refused request
  // The first line reports 1 refusal, the one for origin 20.
  EXPECT_TRUE(
      logged("UTIL  Too many domain signatures to fetch at once; refused 1 unknown domains, the latest "
             "'https://127.0.0.20'"));

  // The waiting callers time out; the queued fetches nobody waits for are dropped unmade.
  clock_.advance(DOMAIN_SIGNATURE_TIMEOUT + 1);
  for (auto& f : waiting) EXPECT_FALSE(f.get());
  EXPECT_EQ(silent.connections(), 1u);
  // The fetch under way ends at its own time-out, which frees the worker.
  ASSERT_TRUE(eventually([&] { return logged("Failed to fetch data from 'https://127.0.0.2:"); }));

  // A minute after the last line, the next refusal is logged with the count of the silent ones.
  waiting.clear();
  // Fills every place again so that the next origin is refused.
  for (int i = 30; i < 30 + static_cast<int>(MAX_FETCH_WAITERS); ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] { return p.validate(origin(i), origin(i)); }));
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == static_cast<int>(waiting.size()); }));
  }
  // No new line appears for origin 40, since less than FETCH_REFUSAL_LOG_INTERVAL has passed since
  // the last one.
  EXPECT_FALSE(p.validate(origin(40), origin(40)));
  EXPECT_EQ(count("Too many domain signatures to fetch at once"), 1u);
  // Moving a full interval lets the next refusal be logged.
  clock_.advance(FETCH_REFUSAL_LOG_INTERVAL);
  for (auto& f : waiting) EXPECT_FALSE(f.get());
  ASSERT_TRUE(eventually([&] { return logged("Failed to fetch data from 'https://127.0.0.30:"); }));
  waiting.clear();
  for (int i = 50; i < 50 + static_cast<int>(MAX_FETCH_WAITERS); ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] { return p.validate(origin(i), origin(i)); }));
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == static_cast<int>(waiting.size()); }));
  }
  EXPECT_FALSE(p.validate(origin(60), origin(60)));
  // The count is 4: origins 21, 3 and 40 were refused silently, and 60 is the one logged.
  EXPECT_TRUE(logged("refused 4 unknown domains, the latest 'https://127.0.0.60'"));
  clock_.advance(DOMAIN_SIGNATURE_TIMEOUT + 1);
  for (auto& f : waiting) EXPECT_FALSE(f.get());
}

TEST_F(SignatureTest, AFetchThatFailsOnOurOwnDatabaseIsNotHeldAgainstTheHost) {
  DomainSignature& p = plugin();
  {
    // Another process holds the write lock past the busy time-out: the statement is fetched and
    // verified, but cannot be stored.
    sqlite3* raw = nullptr;
    // A second connection to the plugin's database file.
    ASSERT_EQ(sqlite3_open((dir_ / "vantrel_edit.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
    // BEGIN IMMEDIATE takes the write lock at once, so the plugin's insert waits out its busy
    // time-out and fails.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The statement is fetched and verified, but the row cannot be written, so the check refuses.
    EXPECT_FALSE(p.validate(origin_, origin_));
    EXPECT_TRUE(logged("UTIL  Validation of '" + origin_ + "' domain failed: database is locked"));
    // Releases the lock before the connection is closed at the end of the scope.
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // The host is not refused for the next ten minutes: the next check fetches again and admits it.
  EXPECT_TRUE(p.validate(origin_, origin_));
  // Two primary requests show the second check fetched again rather than being refused as a
  // remembered failure.
  EXPECT_EQ(requests_of(sim::ROUTE_SIGNATURE), 2u);
}

TEST_F(SignatureTest, DestructionStopsAFetchThatHangsInsteadOfWaitingForItsTimeOut) {
  testing::SilentListener silent;
  DomainSignatureOptions options;
  options.primary_port = silent.port();
  options.transport.ca_file = testing::dev_root_ca();
  // The fetch cannot end by itself within the life of the test.
  options.fetch_timeout = 600;  // only the abort can end this fetch within the test's life
  auto p = std::make_unique<DomainSignature>(bus_, db_, clock_, config_, netloc_, options);
  const std::string hostile = "https://127.0.0.2";
  auto hanging = std::async(std::launch::async, [&] { return p->validate(hostile, hostile); });
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1 && clock_.waiters() == 1; }));
  clock_.advance(DOMAIN_SIGNATURE_TIMEOUT + 1);
  // The caller times out on the manual clock while the fetch still hangs.
  EXPECT_FALSE(hanging.get());
  // Destruction must stop the hanging fetch; the log line checked below is expected at this point.
  p.reset();
  EXPECT_TRUE(logged("UTIL  Failed to fetch data from 'https://127.0.0.2:" + std::to_string(silent.port()) +
                     "/rest/public/1.0/workgroup/signature?revision=1': "))
      << error_log();
  // The failure text mentions the abort.
  EXPECT_NE(error_log().find("aborted"), std::string::npos) << error_log();
}

TEST_F(SignatureTest, WorkerThreadIsNamedAndExitStopsTakingChecks) {
  DomainSignature& p = plugin();
  // subscribe starts the worker thread and ties it to the bus.
  p.subscribe();

  bool named = false;
  // Each thread of this process has an entry under /proc/self/task with its name in comm.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string comm = testing::read_file(task.path() / "comm");
    // comm ends with a newline, so a starts-with check (rfind at position 0) is used instead of
    // equality.
    if (comm.rfind(std::string(DOMAIN_SIGNATURE_THREAD_NAME), 0) == 0) named = true;
  }
  EXPECT_TRUE(named);

  // A check waiting behind a slow one is cancelled by the bus's exit.
  sim_->inject(sim::ROUTE_SIGNATURE, sim::Fault::delay(0.5));
  auto slow = std::async(std::launch::async, [&] { return p.validate(origin_, origin_); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim_->requests_of(sim::ROUTE_SIGNATURE).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A different host, so it queues behind the slow fetch.
  auto queued = std::async(std::launch::async, [&] { return p.validate("https://a.example", "https://a.example"); });
  while (clock_.waiters() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The bus's exit cancels checks still waiting in the queue.
  bus_.exit();
  EXPECT_FALSE(queued.get());
  EXPECT_TRUE(logged("Validation of 'https://a.example' domain failed: the check was cancelled"));
  // The check already under way runs to its end and is admitted.
  EXPECT_TRUE(slow.get());  // the running check finishes
  // After exit the plugin takes no more checks and throws instead of answering.
  EXPECT_THROW(p.validate(origin_, origin_), DomainSignatureError);

  // The plugin is destroyed while the bus has already exited.
  plugin_.reset();
}

}  // namespace
}  // namespace quildo
