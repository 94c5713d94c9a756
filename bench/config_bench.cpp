// SPDX-License-Identifier: Apache-2.0
// config.txt reading: time to parse and interpolate a file of N keys (each given twice, every
// tenth referring to the one before it), and the same with a value that explodes. Reading must
// stay linear in the file's size; a hostile file must be refused as fast as a normal one is read.
//
//   config_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "settings/ini.hpp"

namespace {

std::string config_text(int keys) {
  std::string text;
  text.reserve(static_cast<std::size_t>(keys) * 48);
  for (int i = 0; i < keys; ++i) text += "key" + std::to_string(i) + " = first value\n";
  for (int i = 0; i < keys; ++i) {
    text += "KEY" + std::to_string(i) + " = ";
    text += (i % 10 == 1) ? "%(key" + std::to_string(i - 1) + ")s/x\n" : "value " + std::to_string(i) + "\n";
  }
  return text;
}

void BM_ReadConfig(benchmark::State& state) {
  const std::string text = config_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const quildo::IniDocument doc = quildo::IniDocument::parse(text, "config.txt", "global");
    benchmark::DoNotOptimize(doc.items("global"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadConfig)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// 9 levels of 7 references: refused at the first value past 64 KiB.
void BM_RefuseExplodingConfig(benchmark::State& state) {
  std::string text = "server = %(l9)s\nl0 = 0123456789\n";
  for (int level = 1; level <= 9; ++level) {
    text += "l" + std::to_string(level) + " =";
    for (int i = 0; i < 7; ++i) text += " %(l" + std::to_string(level - 1) + ")s";
    text += "\n";
  }
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(quildo::IniDocument::parse(text, "config.txt", "global").items("global"));
    } catch (const quildo::IniInterpolationError&) {
    }
  }
}
BENCHMARK(BM_RefuseExplodingConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
