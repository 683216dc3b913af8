// QUIC datagrams under concurrency: senders on several threads beside the
// connection's own lane, a batch taker handing its buffers back, and the
// connection's end while it waits (run under ThreadSanitizer too).
#include "transport/tests/quic_loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace krav::transport::quic {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;

TEST(QuicDatagramStress, SendersOnManyThreadsAndABatchTaker) {
  Config cfg;
  cfg.MaxDatagramFrameSize = 65535;
  cfg.DatagramSendQueue = 8192;
  cfg.DatagramReceiveQueue = 8192;
  std::mutex mu;
  ConnPtr peer;
  testing::Loopback loop(cfg, [&](ConnPtr c) {
    std::lock_guard l(mu);
    peer = c;
  });
  auto dialed = loop.Dial(cfg);
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  ConnPtr conn = *dialed;
  testsupport::Eventually([&] {
    std::lock_guard l(mu);
    return peer != nullptr;
  });
  ConnPtr server;
  {
    std::lock_guard l(mu);
    server = peer;
  }
  ASSERT_TRUE(server);

  constexpr uint32_t kThreads = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        std::vector<uint8_t> d(200 + (i % 700), static_cast<uint8_t>(t));
        const uint32_t tag = t << 16 | i;
        std::memcpy(d.data(), &tag, sizeof tag);
        (void)conn->SendDatagram(d);
      }
    });
  }
  // Each sender's datagrams arrive in its own order; none is lost on
  // loopback within the queues.
  std::vector<uint32_t> next(kThreads, 0);
  uint32_t got = 0;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  std::vector<std::vector<uint8_t>> batch;
  while (got < kThreads * kEach) {
    Error e = Await(server->ReceiveDatagrams(ctx, batch));
    ASSERT_FALSE(e) << e.Message() << " after " << got;
    for (const auto& d : batch) {
      uint32_t tag = 0;
      std::memcpy(&tag, d.data(), sizeof tag);
      const uint32_t t = tag >> 16, i = tag & 0xffff;
      ASSERT_LT(t, kThreads);
      ASSERT_EQ(i, next[t]) << "sender " << t;
      ASSERT_EQ(d.size(), 200 + (i % 700));
      ++next[t];
      ++got;
    }
  }
  for (auto& s : senders) s.join();
  cancel(Error());

  // Two takers wait; the connection's end wakes both with its error.
  auto [wait, stop] = Context::WithTimeout(Context::Background(), 60s);
  std::atomic<int> ended{0};
  std::vector<std::thread> takers;
  for (int k = 0; k < 2; ++k) {
    takers.emplace_back([&, ctx = wait] {
      std::vector<std::vector<uint8_t>> b;
      if (Await(server->ReceiveDatagrams(ctx, b))) ended.fetch_add(1);
    });
  }
  (void)conn->CloseWithError(0, "");
  for (auto& t : takers) t.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(wait->Done()) << "ended by the close, not the time-out";
  stop(Error());
}

}  // namespace
}  // namespace krav::transport::quic
