/*
 * Tests of the channel built by make_channel: ordered delivery, the end of input once every sender
 * is gone, failing sends once the receiver is gone, capacity 0 as a rendezvous, try_receive
 * without waiting, and receivers made with a second batch argument. Each test moves one end into a
 * thread's lambda, so that end is dropped when the thread's callable is destroyed.
 */
#include "page_generator/channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace plank {
namespace {

TEST(Channel, DeliversInOrderAndEndsWhenSendersGo) {
  // Capacity 2 against 100 items makes the producer block again and again, so order is checked
  // across many waits.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)));
  });
  for (int i = 0; i < 100; ++i) {
    auto item = rx.receive();
    ASSERT_TRUE(item);
    EXPECT_EQ(**item, i);
  }
  producer.join();
  // The sender went with the producer's lambda and the queue is empty, so receive reports the end.
  EXPECT_FALSE(rx.receive());
}

TEST(Channel, SendFailsWithoutReceivers) {
  auto [tx, rx] = make_channel<int>(1);
  rx.reset();
  EXPECT_FALSE(tx.send(7));
}

TEST(Channel, RendezvousWaitsForTheReceiver) {
  auto [tx, rx] = make_channel<int>(0);
  std::atomic<bool> sent = false;
  std::thread producer([&, tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(1));
    sent = true;
  });
  // The pause gives an unblocked send time to return; with capacity 0 it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, BlockedSenderIsReleasedWhenReceiversGo) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread closer([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rx.reset();
  });
  // Item 1 already fills capacity 1, so this send blocks until the closer drops the receiver.
  EXPECT_FALSE(tx.send(2));  // was blocked on a full channel, then failed
  closer.join();
}

TEST(Channel, TryReceiveNeverWaits) {
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_FALSE(rx.try_receive());
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_FALSE(rx.try_receive());
  tx.reset();
  // Once the sender is dropped and nothing is queued, try_receive still reports nothing.
  EXPECT_FALSE(rx.try_receive());
}

// A batching receiver sleeps until a batch is queued, yet never misses the
// items of an input that ends between batches, nor a sender blocked on a full
// channel.
TEST(Channel, BatchingReceiverGetsEveryItem) {
  // Capacities below, equal to and above the batch of 8; 1003 items leave a last batch of 3.
  for (size_t capacity : {1u, 3u, 8u, 100u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = make_channel<int>(capacity, 8);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 1003; ++i) ASSERT_TRUE(tx.send(int{i}));
    });
    for (int i = 0; i < 1003; ++i) {
      auto item = (i % 2 == 0) ? rx.receive() : rx.try_receive();
      // try_receive may find nothing yet, so a blocking receive follows.
      if (!item) item = rx.receive();
      ASSERT_EQ(item, i);
    }
    producer.join();
    EXPECT_FALSE(rx.receive());
  }
}

TEST(Channel, BatchingReceiverWakesForTheLastFewItems) {
  // One item against a batch of 32: only the disconnect can wake the receiver.
  auto [tx, rx] = make_channel<int>(100, 32);
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tx.send(5));
  });  // leaving disconnects: the single queued item must come out
  EXPECT_EQ(rx.receive(), 5);
  producer.join();
  EXPECT_FALSE(rx.receive());
}

}  // namespace
}  // namespace plank
