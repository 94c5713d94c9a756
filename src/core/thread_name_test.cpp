// SPDX-License-Identifier: Apache-2.0
#include "core/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace quildo {
namespace {

std::string current_name() {
  std::array<char, 64> name{};
  ::pthread_getname_np(::pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(ThreadName, LongNamesAreCutToTheSystemLimit) {
  std::string seen;
  std::thread([&] {
    name_this_thread("SERVER_SETTINGS_AND_MORE");
    seen = current_name();
  }).join();
  EXPECT_EQ(seen, "SERVER_SETTINGS");
}

#if defined(__linux__)
TEST(ThreadName, AnotherThreadCanNameAWorkerBeforeItRuns) {
  std::string seen;
  std::atomic<bool> go{false};
  std::thread worker([&] {
    go.wait(false);
    seen = current_name();
  });
  name_thread(worker.native_handle(), "SIGNATURE");
  go = true;
  go.notify_one();
  worker.join();
  EXPECT_EQ(seen, "SIGNATURE");
}
#endif

}  // namespace
}  // namespace quildo
