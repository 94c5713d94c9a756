// SPDX-License-Identifier: Apache-2.0
#include "web/http_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quildo {
namespace {

TEST(HttpText, PercentDecodingKeepsBrokenEscapesAndTurnsPlusIntoSpaceInFormsOnly) {
  struct Row {
    std::string in;
    bool plus_is_space;
    std::string out;
  };
  // "%%41": the first '%' is not followed by two hex digits and is kept, then "%41" decodes.
  // "%C2%9B" shows that decoded bytes are passed through as bytes, not checked as text.
  const std::vector<Row> rows = {
      {"/a%20b", false, "/a b"}, {"%41%42", false, "AB"},       {"%4", false, "%4"},
      {"%zz%", false, "%zz%"},   {"a+b", false, "a+b"},         {"a+b", true, "a b"},
      {"%2Fx%2f", false, "/x/"}, {"%C2%9B", false, "\xc2\x9b"}, {"", true, ""},
      {"100%", false, "100%"},   {"%%41", false, "%A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(percent_decode(row.in, row.plus_is_space), row.out);
  }
}

TEST(HttpText, FormsKeepOrderRepeatsAndEmptyValues) {
  std::multimap<std::string, std::string> params;
  // The empty pair between "&&" is skipped, "flag" has no '=', and "%3D=%26" decodes its key and
  // value only after the split.
  parse_form("a=1&&b=x+y&a=2&flag&%3D=%26", params);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The multimap sorts by key, and equal keys keep their insertion order, so "a"="1" comes before
  // "a"="2" and "=" comes first.
  const Pairs expected = {{"=", "&"}, {"a", "1"}, {"a", "2"}, {"b", "x y"}, {"flag", ""}};
  EXPECT_EQ(Pairs(params.begin(), params.end()), expected);
}

TEST(HttpText, MediaTypeIsTheLowerCaseTypeWithoutParameters) {
  EXPECT_EQ(media_type("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(media_type(" \tapplication/x-www-form-urlencoded "), "application/x-www-form-urlencoded");
  EXPECT_EQ(media_type(""), "");
}

TEST(HttpText, TargetsInOriginAndAbsoluteForm) {
  struct Row {
    std::string target;
    bool valid;
    std::optional<std::string> authority;
    std::string path;
    std::string query;
  };
  // Each row gives the target, whether it splits, and the expected authority, path and query; in
  // the invalid rows only the first flag is checked.
  const std::vector<Row> rows = {
      {"/quildo/version?x=1", true, std::nullopt, "/quildo/version", "x=1"},
      {"/a%20b", true, std::nullopt, "/a b", ""},
      {"https://localhost:9404/quildo/version?x", true, "localhost:9404", "/quildo/version", "x"},
      {"HTTP://127.0.0.1/quildo/status", true, "127.0.0.1", "/quildo/status", ""},
      {"http://localhost", true, "localhost", "/", ""},
      {"http://localhost?q=1", true, "localhost", "/", "q=1"},
      {"*", false, std::nullopt, "", ""},
      {"localhost:9404", false, std::nullopt, "", ""},
      {"ftp://localhost/x", false, std::nullopt, "", ""},
      {"http://user@localhost/x", false, std::nullopt, "", ""},
      {"http:///x", false, std::nullopt, "", ""},
      {"", false, std::nullopt, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const std::optional<RequestTarget> t = split_target(row.target);
    // ASSERT stops this row at a wrong verdict so that a missing value is never dereferenced.
    ASSERT_EQ(t.has_value(), row.valid);
    if (!t) continue;
    EXPECT_EQ(t->authority, row.authority);
    EXPECT_EQ(t->path, row.path);
    EXPECT_EQ(t->query, row.query);
  }
}

TEST(HttpText, OnlyTheServicesOwnNamesAndPortAreHosts) {
  // The names are already lower case, as HostRule requires; the port is 9404.
  const HostRule rule{{"quildo.example.net", "localhost", "127.0.0.1"}, 9404};
  struct Row {
    std::string host;
    bool allowed;
  };
  // "localhost" without a port passes because only a given port is compared. "[::1]:9404" fails
  // because "[::1]" is not among the names.
  const std::vector<Row> rows = {
      {"localhost", true},        {"LocalHost:9404", true},
      {"127.0.0.1:9404", true},   {"quildo.example.net", true},
      {"localhost:9405", false},  {"localhost:", false},
      {"localhost:+9404", false}, {"localhost:99999999", false},
      {"evil.example", false},    {"localhost.evil.example", false},
      {"127.0.0.2", false},       {"", false},
      {"[::1]:9404", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(host_allowed(row.host, rule), row.allowed);
  }
  // A default HostRule has no names and so lets any host through.
  EXPECT_TRUE(host_allowed("anything:1", HostRule{}));
}

TEST(HttpText, HeadFramingRefusals) {
  const HostRule hosts{{"localhost", "127.0.0.1"}, 9404};
  struct Row {
    std::string name;
    std::string version;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Each row names a case, the request version, target and header fields, and the status
  // check_head must return, 0 meaning no refusal.
  const std::vector<Row> rows = {
      {"plain GET", "HTTP/1.1", "/v", {{"Host", "localhost"}}, 0},
      {"host with port", "HTTP/1.1", "/v", {{"Host", "127.0.0.1:9404"}}, 0},
      {"no host on 1.1", "HTTP/1.1", "/v", {}, 400},
      {"no host on 1.0", "HTTP/1.0", "/v", {}, 0},
      {"two hosts", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"host", "localhost"}}, 400},
      {"foreign host", "HTTP/1.1", "/v", {{"Host", "rebound.example"}}, 421},
      {"long host", "HTTP/1.1", "/v", {{"Host", std::string(10 * 1024, 'a')}}, 421},
      {"absolute local", "HTTP/1.1", "http://localhost:9404/v", {{"Host", "localhost"}}, 0},
      {"absolute foreign", "HTTP/1.1", "http://rebound.example/v", {{"Host", "localhost"}}, 421},
      {"chunked", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Transfer-Encoding", " Chunked "}}, 0},
      {"chunked with length",
       "HTTP/1.1",
       "/v",
       {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       400},
      {"chunked on 1.0", "HTTP/1.0", "/v", {{"Transfer-Encoding", "chunked"}}, 400},
      {"chunked with a parameter",
       "HTTP/1.1",
       "/v",
       {{"Host", "localhost"}, {"Transfer-Encoding", "chunked;q=1"}},
       400},
      {"gzip then chunked", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"identity then chunked",
       "HTTP/1.1",
       "/v",
       {{"Host", "localhost"}, {"Transfer-Encoding", "identity, chunked"}},
       501},
      {"two codings fields",
       "HTTP/1.1",
       "/v",
       {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       501},
      {"gzip alone", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Transfer-Encoding", "gzip"}}, 501},
      {"two lengths", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Content-Length", "3, 3"}}, 400},
      {"compressed body", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Content-Encoding", "gzip"}}, 415},
      {"identity body", "HTTP/1.1", "/v", {{"Host", "localhost"}, {"Content-Encoding", "identity"}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebRequest req;
    req.method = "POST";
    req.version = row.version;
    req.target = row.target;
    HeadFacts facts;
    // 64 bytes is the endpoint limit here; no row announces a length, so no row reaches 413.
    facts.max_body_bytes = 64;
    for (const auto& [name, value] : row.headers) {
      req.headers.emplace(name, value);
      ++facts.field_lines;
      // The facts are counted with exact names, as the rows spell them; "host" in "two hosts" is
      // found by the header map, not by these counters.
      if (name == "Content-Length") ++facts.content_lengths;
      if (name == "Transfer-Encoding") ++facts.transfer_encodings;
    }
    EXPECT_EQ(check_head(req, facts, hosts).status, row.status);
  }
}

TEST(HttpText, HeadLimitsOnLinesAndAnnouncedLength) {
  WebRequest req;
  req.version = "HTTP/1.1";
  req.target = "/";
  req.headers.emplace("Host", "localhost");
  HeadFacts facts;
  facts.field_lines = 1;
  facts.max_field_lines = 100;
  facts.max_body_bytes = 64 * 1024;
  // A length equal to the limit passes; one byte more is refused with 413.
  facts.content_length = 64 * 1024;
  // The default HostRule has no names, so the Host field plays no part in this test.
  EXPECT_EQ(check_head(req, facts, {}).status, 0);
  facts.content_length = 64 * 1024 + 1;
  EXPECT_EQ(check_head(req, facts, {}).status, 413);
  facts.content_length.reset();
  // 101 lines exceed the 100 allowed and give 431 before any other check.
  facts.field_lines = 101;
  EXPECT_EQ(check_head(req, facts, {}).status, 431);
}

TEST(HttpText, SerializedAnswersFrameThemselves) {
  WebRequest get;
  get.method = "GET";
  get.version = "HTTP/1.1";
  WebResponse ok;
  ok.body = "hello";
  ok.set_header("X-Ok", "1");
  ok.set_header("X-Bad", "a\r\nSet-Cookie: x");
  std::vector<std::string> dropped;
  // X-Bad holds a line break and is left out and named in dropped; keep_alive is true and the
  // request is HTTP/1.1, so no Connection field is written.
  EXPECT_EQ(serialize(get, ok, true, false, &dropped), "HTTP/1.1 200 OK\r\nX-Ok: 1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(dropped, std::vector<std::string>{"X-Bad"});

  WebRequest head = get;
  head.method = "HEAD";
  head.version = "HTTP/1.0";
  WebResponse plain;
  plain.body = "abc";
  // HEAD keeps the Content-Length of 3 but sends no body; HTTP/1.0 with keep_alive set gets
  // "Connection: keep-alive".
  EXPECT_EQ(serialize(head, plain, true, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n");
  WebResponse none;
  none.status = 204;
  none.body = "ignored";
  // 204 carries neither a length nor its body, and "close" is written even though
  // announce_keep_alive is true.
  EXPECT_EQ(serialize(get, none, false, true), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(HttpText, AccessLineEscapesAndCutsEveryRequestValue) {
  WebRequest req;
  req.remote_addr = "127.0.0.1";
  req.method = "GET";
  req.target =
      "/quildo/oauth?device_id=\xc2\x9b"
      "2J\xe2\x80\xae";
  req.version = "HTTP/1.1";
  req.headers.emplace("User-Agent", std::string(15 * 1024, 'u'));
  WebResponse res;
  res.status = 302;
  // The response body is empty, so the size field is "-".
  const std::string line = access_line(req, res, "16/Dec/2026:06:00:00");
  EXPECT_EQ(
      line.rfind(
          R"(127.0.0.1 - - [16/Dec/2026:06:00:00] "GET /quildo/oauth?device_id=\xc2\x9b2J\xe2\x80\xae HTTP/1.1" 302 - "-" ")",
          0),
      0u)
      << line.substr(0, 200);
  // 15 * 1024 = 15360 bytes of User-Agent are cut to 1024 with the full length noted.
  EXPECT_NE(line.find("...(15360 bytes)\""), std::string::npos);
  EXPECT_LT(line.size(), 3 * 1024u);
  // Every byte of the line must be printable ASCII from 0x20 to 0x7e.
  for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
}

}  // namespace
}  // namespace quildo
