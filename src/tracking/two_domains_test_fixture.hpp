// SPDX-License-Identifier: Apache-2.0
// Tests of the reporting tasks: two simulated cloud domains on loopback over real HTTPS
// (verification on), the services start-up builds (a real database file and keystore), a bus
// and the log captured. Users are signed in by each test.
#pragma once

#include <gtest/gtest.h>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "sim/cloud_sim.hpp"
#include "support/log_capture.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

class TwoDomains : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.start();
    b_.start();
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  LogCapture logs_;
  sim::CloudSim a_;
  sim::CloudSim b_;
  TestServices services_{dir_ / "vantrel_edit.db", system_clock()};
  Bus bus_;
};

}  // namespace quildo::testing
