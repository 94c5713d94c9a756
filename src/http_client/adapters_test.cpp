// SPDX-License-Identifier: Apache-2.0
#include "http_client/adapters.hpp"

#include <gtest/gtest.h>

namespace quildo {
namespace {

// Feeds a status line, a blank line and several header lines to the callback and checks what lands
// in headers. `equals` compares lower-case keys and values as sets, so the order of the expected
// list does not matter.
TEST(HeaderCallbackTest, Lines) {
  HeaderCallback cb;
  const char* lines[] = {
      "HTTP/1.1 200 OK\r\n", "content-type: a\r\n",    "X-Pad:value \r\n",       "X-Colon: a:b\r\n",
      "X-Empty:\r\n",        "X-Bin: caf\xC3\xA9\r\n", "Content-Type:  b\t\r\n", "\r\n",
  };
  // Each line keeps its trailing CRLF, just as it would arrive from the transfer.
  for (const char* line : lines) cb.on_line(line);
  // The status line and the blank line add no entry. The later "Content-Type:  b\t" replaces
  // "content-type: a", with surrounding blanks and the tab trimmed. "a:b" shows that only the
  // first colon splits the line. The expected x-bin value keeps only "caf", without the two high
  // bytes.
  EXPECT_TRUE(cb.headers.equals(std::vector<std::pair<std::string, std::string>>{
      {"content-type", "b"}, {"x-pad", "value"}, {"x-colon", "a:b"}, {"x-empty", ""}, {"x-bin", "caf"}}))
      << cb.headers.to_string();
  // The entry keeps the first position but takes the key spelling of the later line.
  EXPECT_EQ(cb.headers.begin()->key, "Content-Type");
}

// Rewinds first, so every call reads the whole body from its start. It loops until read returns 0.
std::string read_all(BodySink& sink) {
  std::string out;
  char buf[4096];
  sink.rewind();
  while (std::size_t n = sink.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

TEST(SpooledBufferTest, SpillsOnlyBeyondTheLimit) {
  const std::size_t limit = 1000;
  std::string chunk(300, 'x');
  // Fills the chunk with the repeating letters a to z, so a misplaced or lost byte changes the
  // compared text.
  for (char& c : chunk) c = static_cast<char>('a' + (&c - chunk.data()) % 26);

  SpooledBuffer exact(limit);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    exact.write(chunk.data(), chunk.size());
    expected += chunk;
  }
  // Three 300-byte chunks plus 100 bytes make 1000 bytes, exactly `limit`.
  exact.write(chunk.data(), 100);
  expected += chunk.substr(0, 100);
  EXPECT_FALSE(exact.rolled_over()) << "exactly the limit stays in memory";
  EXPECT_EQ(read_all(exact), expected);

  // The 1001st byte is the first one beyond the limit and must move the buffer to disk.
  exact.write("!", 1);
  expected += "!";
  EXPECT_TRUE(exact.rolled_over());
  EXPECT_EQ(read_all(exact), expected);
  EXPECT_EQ(read_all(exact), expected) << "rewind reads again";
  exact.close();
  EXPECT_TRUE(exact.closed());
  // After close() the sink yields no bytes even after a rewind.
  EXPECT_EQ(read_all(exact), "");
}

}  // namespace
}  // namespace quildo
