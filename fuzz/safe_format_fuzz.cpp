// SPDX-License-Identifier: Apache-2.0
// Log formatting of outside values: safe_format on any message and arguments, the quoted and plain
// forms of a value, and the cutting of long lines. Whatever comes in, the result is one piece of
// text without control characters from a value, and no line longer than its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace {

bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Whether `s` is well-formed UTF-8 (no check of overlong forms: the cut only needs the lengths).
bool whole_utf8_characters(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto u = static_cast<unsigned char>(s[i]);
    const std::size_t n = u < 0x80 ? 1 : (u >> 5) == 0x6 ? 2 : (u >> 4) == 0xe ? 3 : (u >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

quildo::log::Arg make_arg(FuzzedDataProvider& in, std::string& storage) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return quildo::log::Arg(in.ConsumeIntegral<long long>());
    case 1:
      return quildo::log::Arg(in.ConsumeFloatingPoint<double>());
    case 2:
      return quildo::log::Arg(in.ConsumeBool());
    case 3:
      return quildo::log::Arg(nullptr);
    default:
      storage = in.ConsumeRandomLengthString(2048);
      return quildo::log::Arg(std::string_view(storage));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string message = in.ConsumeRandomLengthString(512);
  std::vector<quildo::log::Arg> args;
  std::vector<quildo::log::Kw> kwargs;
  std::string storage;
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) {
    quildo::log::Arg arg = make_arg(in, storage);
    if (has_control(arg.str()) || has_control(arg.repr())) std::abort();
    args.push_back(arg);
  }
  const int named = in.ConsumeIntegralInRange<int>(0, 2);
  for (int i = 0; i < named; ++i) {
    std::string name = in.ConsumeRandomLengthString(8);
    kwargs.push_back(quildo::log::kw(std::move(name), make_arg(in, storage)));
  }
  const std::string formatted = quildo::log::safe_format(message, args, kwargs);
  // A message without fields comes out as it stands.
  if (message.find_first_of("{}") == std::string::npos && formatted != message) std::abort();

  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::string quoted = quildo::log::quote(rest);
  if (quoted.size() < 2 || quoted.front() != quoted.back() || has_control(quoted)) std::abort();

  const std::size_t bound = 32 + rest.size() % 200;
  const std::string cut = quildo::log::cut_lines(rest, bound);
  std::size_t start = 0;
  while (start <= cut.size()) {
    const std::size_t end = std::min(cut.find('\n', start), cut.size());
    if (end - start > bound) std::abort();
    start = end + 1;
  }
  if (whole_utf8_characters(rest) && !whole_utf8_characters(cut)) std::abort();
  return 0;
}
