#pragma once
// A component on a scripted fake device.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "support/fake_device.hpp"
#include "support/hex.hpp"

namespace vorn::test {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = std::make_unique<FakeDevice>();
    fake = device.get();
    c = std::make_unique<cVornDll>(std::move(device));
    ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));
  }
  void TearDown() override {
    c.reset();
    // Let nothing queued for this test reach the next one.
    EventLoop::current().runFor(std::chrono::milliseconds(1));
  }

  // The last frame written, as hex.
  std::string lastWrite() const { return fake->writes.empty() ? std::string() : toHex(fake->writes.back().bytes); }
  // Answers every frame written with `bytes` after `delayMs`.
  void alwaysReply(const std::string& bytes, int delayMs = 5) {
    fake->onWrite = [bytes, delayMs](FakeDevice& d, const std::string&) { d.deliver(bytes, delayMs); };
  }

  FakeDevice* fake = nullptr;
  std::unique_ptr<cVornDll> c;
};

}  // namespace vorn::test
