/*
 * Checks that report lists messages in push order under a count header, and that concurrent pushes
 * keep every message.
 */
#include "delayed_messages/delayed_messages.h"

#include <thread>

#include <gtest/gtest.h>

namespace plank {
namespace {

TEST(DelayedMessages, ReportListsMessagesInOrder) {
  DelayedMessages list;
  EXPECT_TRUE(list.empty());
  list.push("Large object with OID = 100 is too large: 5000");
  list.push("Large object with OID = 101 is too large: 6000");
  EXPECT_EQ(list.report(),
            "Reporting 2 delayed messages:\n"
            "Large object with OID = 100 is too large: 5000\n"
            "Large object with OID = 101 is too large: 6000\n");
}

TEST(DelayedMessages, ConcurrentPushesLoseNothing) {
  DelayedMessages list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      // Four threads each push 1000 distinct messages. Because push appends under the exclusive
      // lock, the size must be exactly 4 × 1000 = 4000.
      for (int i = 0; i < 1000; ++i) list.push("worker " + std::to_string(t) + " message " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(list.size(), 4000u);
}

}  // namespace
}  // namespace plank
