// SPDX-License-Identifier: Apache-2.0
// Rng: the seeded random source of the scenario runner. The standard distributions differ between
// standard libraries, so every draw here is integer arithmetic on std::mt19937_64, whose output the
// standard fixes: one seed gives one schedule on every machine and compiler.
//
// Not safe for concurrent use; each schedule owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quildo::scenario {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}

  // Uniform in [0, n); n > 0. Rejection keeps it unbiased.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n: the biased low values
    for (;;) {
      const std::uint64_t r = gen_();
      if (r >= threshold) return r % n;
    }
  }
  // Uniform in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
  }
  // True with probability per_mille / 1000.
  bool chance(int per_mille) { return below(1000) < static_cast<std::uint64_t>(per_mille); }
  // An index drawn with the given weights (at least one positive).
  std::size_t weighted(const std::vector<int>& weights) {
    std::uint64_t total = 0;
    for (int w : weights) total += static_cast<std::uint64_t>(w > 0 ? w : 0);
    std::uint64_t r = below(total);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const std::uint64_t w = static_cast<std::uint64_t>(weights[i] > 0 ? weights[i] : 0);
      if (r < w) return i;
      r -= w;
    }
    return weights.size() - 1;
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(items.size()))];
  }
  // `n` printable characters.
  std::string text(std::size_t n) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789 \n";
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(ALPHABET[below(sizeof ALPHABET - 1)]);
    return out;
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace quildo::scenario
