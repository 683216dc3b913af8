// The path of every proxied TCP connection: an inbound client whose first
// bytes were peeked for sniffing, relayed to an outbound behind a counting
// tracker. Bytes arrive complete and in order, counts are exact although the
// copier bypasses the tracker, and each direction half-closes on its own.
#include "common/async.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/layers.hpp"
#include "net/deadline/pipe.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/tcp_conn.hpp"

#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::net {
namespace {

using testsupport::Start;
using testsupport::Get;

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using testsupport::Await;

awaitable<bool> RunRelay(StreamConnPtr left, StreamConnPtr right) {
  co_await Relay(std::move(left), std::move(right));
  co_return true;
}

// Reads to the end of the stream.
awaitable<Result<std::string>> ReadToEof(StreamConnPtr c) {
  std::string out;
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n.ok()) {
      if (n.error() == ErrEof()) co_return out;
      co_return n.error();
    }
    out.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Writes data, then shuts the write side.
awaitable<Status> WriteAndShut(StreamConnPtr c, std::string data) {
  auto n = co_await c->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (!n.ok()) co_return n.error();
  closeWrite(*c);
  co_return Status();
}

awaitable<std::pair<StreamConnPtr, StreamConnPtr>> TcpPair() {
  ip::tcp::acceptor acceptor(runtime::IoContext(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  auto dialed = co_await socket::TcpConn::Connect(socket::FromEndpoint(acceptor.local_endpoint()));
  if (!dialed.ok()) throw std::runtime_error(dialed.error().Message());
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair<StreamConnPtr, StreamConnPtr>{*dialed, socket::TcpConn::New(std::move(s))};
}

// The statistics tracker's shape: counts what passes through it and lets a
// copier go around it with its counting functions.
class Tracker final : public StreamConn {
 public:
  explicit Tracker(StreamConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n.ok()) download += static_cast<int64_t>(*n);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto n = co_await inner_->Write(b);
    if (n.ok()) upload += static_cast<int64_t>(*n);
    co_return n;
  }
  Error Close() override { return inner_->Close(); }
  StreamConnPtr Upstream() const override { return inner_; }
  StreamConnPtr UnwrapReader(std::vector<CountFunc>& counters) override {
    counters.push_back([this](int64_t n) { download += n; });
    return inner_;
  }
  StreamConnPtr UnwrapWriter(std::vector<CountFunc>& counters) override {
    counters.push_back([this](int64_t n) { upload += n; });
    return inner_;
  }
  std::atomic<int64_t> upload{0}, download{0};

 private:
  StreamConnPtr inner_;
};

std::string LcgPattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

awaitable<std::string> PeekFirst(BufferedConnPtr conn, size_t n) {
  auto r = co_await conn->Peek(n);
  if (r.err) throw std::runtime_error(r.err.Message());
  co_return std::string(r.data.begin(), r.data.end());
}

awaitable<Result<std::string>> ReadN(StreamConnPtr c, size_t want) {
  std::string out;
  std::vector<uint8_t> b(16384);
  while (out.size() < want) {
    auto n = co_await c->Read(std::span<uint8_t>(b.data(), std::min(b.size(), want - out.size())));
    if (!n.ok()) co_return n.error();
    out.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

awaitable<Status> WriteWhole(StreamConnPtr c, std::string data) {
  auto n = co_await c->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (!n.ok()) co_return n.error();
  co_return Status();
}

const std::string kUp = LcgPattern(3 << 20, 7), kDown = LcgPattern(2 << 20, 9);

// The client's first bytes are sniffed before routing: they must be neither
// lost nor repeated.
BufferedConnPtr Sniffed(StreamConnPtr inbound) {
  auto buffered = NewBufferedConn(std::move(inbound));
  EXPECT_EQ(Await(PeekFirst(buffered, 512)), kUp.substr(0, 512));
  EXPECT_TRUE(buffered->Peeked());
  return buffered;
}

// Towards an in-memory pipe end, which cannot half-close: both sides speak,
// then the server ends the connection.
TEST(RelayTracked, PeekedClientThroughTrackerToPipeEnd) {
  auto [client, inbound] = Await(TcpPair());
  auto [outbound, server] = deadline::Pipe();
  auto sent = Start(WriteWhole(client, kUp));
  auto buffered = Sniffed(inbound);
  auto tracker = std::make_shared<Tracker>(outbound);
  auto relay = Start(RunRelay(buffered, tracker));

  auto atServer = Await(ReadN(server, kUp.size()));
  ASSERT_TRUE(atServer.ok()) << atServer.error().Message();
  EXPECT_TRUE(*atServer == kUp);
  ASSERT_TRUE(Get(sent).ok());
  ASSERT_TRUE(Await(WriteAndShut(server, kDown)).ok());  // no half-close: closes the end
  auto atClient = Await(ReadToEof(client));
  ASSERT_TRUE(atClient.ok()) << atClient.error().Message();
  EXPECT_TRUE(*atClient == kDown);
  (void)client->Close();
  EXPECT_TRUE(Get(relay));

  EXPECT_EQ(tracker->upload.load(), static_cast<int64_t>(kUp.size()));
  EXPECT_EQ(tracker->download.load(), static_cast<int64_t>(kDown.size()));
}

// Towards a TCP outbound: each direction ends on its own, in either order,
// and the other goes on until its own source ends.
TEST(RelayTracked, PeekedClientThroughTrackerHalfClosesBothWays) {
  for (bool clientEndsFirst : {true, false}) {
    SCOPED_TRACE(clientEndsFirst ? "client ends first" : "server ends first");
    auto [client, inbound] = Await(TcpPair());
    auto [outbound, server] = Await(TcpPair());
    auto sent = Start(WriteAndShut(client, kUp));
    auto buffered = Sniffed(inbound);
    auto tracker = std::make_shared<Tracker>(outbound);
    auto relay = Start(RunRelay(buffered, tracker));

    auto atServer = Start(ReadToEof(server));
    if (clientEndsFirst) {
      auto got = Get(atServer);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(*got == kUp);
    }
    ASSERT_TRUE(Await(WriteAndShut(server, kDown)).ok());
    auto atClient = Await(ReadToEof(client));
    ASSERT_TRUE(atClient.ok()) << atClient.error().Message();
    EXPECT_TRUE(*atClient == kDown);
    if (!clientEndsFirst) {
      auto got = Get(atServer);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(*got == kUp);
    }
    ASSERT_TRUE(Get(sent).ok());
    EXPECT_TRUE(Get(relay));

    EXPECT_EQ(tracker->upload.load(), static_cast<int64_t>(kUp.size()));
    EXPECT_EQ(tracker->download.load(), static_cast<int64_t>(kDown.size()));
  }
}

}  // namespace
}  // namespace krav::net
