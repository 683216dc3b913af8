#include "common/adapter.hpp"
#include "common/buf/buffer.hpp"
#include "common/conn.hpp"
#include "common/constant.hpp"
#include "common/json.hpp"
#include "common/listener.hpp"
#include "common/rule.hpp"
#include "common/tunnel.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace krav {
namespace {

TEST(Constant, NameAndVersion) {
  EXPECT_EQ(CoreName, "Pardex");
  EXPECT_EQ(CoreVersion, "1.10.0");
  EXPECT_EQ(CoreNameVersion, fmt::format("{} {}", CoreName, CoreVersion));
}

TEST(Constant, EnumerationTexts) {
  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::Dns), "Dns");
  EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(String(AdapterType::Shadowsocks), "Shadowsocks");
  EXPECT_EQ(String(static_cast<AdapterType>(12)), "Shadowsocks");
  EXPECT_EQ(String(AdapterType::GostRelay), "GostRelay");
  EXPECT_EQ(static_cast<int>(AdapterType::GostRelay), 32);
  EXPECT_EQ(String(static_cast<AdapterType>(33)), "Unknown");
  EXPECT_EQ(String(static_cast<AdapterType>(-1)), "Unknown");

  EXPECT_EQ(String(RuleType::Domain), "Domain");
  EXPECT_EQ(String(RuleType::DSCP), "DSCP");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(static_cast<int>(RuleType::NOT), 34);
  EXPECT_EQ(String(static_cast<RuleType>(35)), "Unknown");
  EXPECT_EQ(String(static_cast<RuleType>(-1)), "Unknown");

  EXPECT_EQ(String(DNSPrefer::IPv6Prefer), "ipv6-prefer");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  EXPECT_EQ(String(FilterMode::Rule), "rule");
  EXPECT_EQ(String(static_cast<FilterMode>(-1)), "unknown");
  EXPECT_EQ(String(TUNStack::GVisor), "gVisor");
  EXPECT_EQ(String(static_cast<TUNStack>(3)), "unknown");
}

TEST(Constant, Parsers) {
  EXPECT_EQ(ParseDNSPrefer("IPv6-Prefer"), DNSPrefer::IPv6Prefer);
  EXPECT_EQ(ParseDNSPrefer("ipv4"), DNSPrefer::IPv4Only);
  EXPECT_EQ(ParseDNSPrefer("both"), DNSPrefer::DualStack);
  EXPECT_EQ(ParseDNSPrefer(""), DNSPrefer::DualStack);
  for (int v = 0; v < 5; ++v)
    EXPECT_EQ(ParseDNSPrefer(String(static_cast<DNSPrefer>(v))), static_cast<DNSPrefer>(v));

  EXPECT_EQ(*ParseFilterMode("WhiteList"), FilterMode::WhiteList);
  for (int v = 0; v < 3; ++v)
    EXPECT_EQ(*ParseFilterMode(String(static_cast<FilterMode>(v))), static_cast<FilterMode>(v));
  EXPECT_EQ(ParseFilterMode("unknown").error().Message(), "invalid mode");

  EXPECT_EQ(*ParseTUNStack("GVISOR"), TUNStack::GVisor);
  for (int v = 0; v < 3; ++v)
    EXPECT_EQ(*ParseTUNStack(String(static_cast<TUNStack>(v))), static_cast<TUNStack>(v));
  EXPECT_EQ(ParseTUNStack("lwip").error().Message(), "invalid tun stack");
}

TEST(Constant, ChainStringAndLast) {
  struct Case {
    Chain chain;
    std::string_view string, last;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"DIRECT"}, "DIRECT", "DIRECT"},
      {{"HK-1", "Auto"}, "Auto[HK-1]", "HK-1"},
      {{"HK-1", "Auto", "Proxy"}, "Proxy[HK-1]", "HK-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.string);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

TEST(Constant, DelayRecordsJson) {
  using namespace std::chrono;
  auto t = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30} + milliseconds{500};
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{year{1969} / 12 / 31} + nanoseconds{1}),
            "1969-12-31T00:00:00.000000001Z");

  ProxyState state;
  state.Alive = true;
  state.History.push_back({t, 120});
  EXPECT_EQ(json::Write(state.ToJSON()),
            R"({"alive":true,"history":[{"time":"2024-05-01T10:20:30.5Z","delay":120}]})");
  EXPECT_EQ(json::Write(ProxyState{}.ToJSON()), R"({"alive":false,"history":[]})");
}

// An in-memory stream: reads come from `input`, writes go to `output`.
class MemoryConn : public StreamConn {
 public:
  std::string input;
  std::string output;
  size_t max_write = SIZE_MAX;
  std::shared_ptr<StreamConn> upstream;
  TimePoint read_deadline{};

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (input.empty()) co_return ErrEof();
    size_t n = std::min(b.size(), input.size());
    std::memcpy(b.data(), input.data(), n);
    input.erase(0, n);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t n = std::min(b.size(), max_write);
    output.append(reinterpret_cast<const char*>(b.data()), n);
    co_return n;
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline = t;
    return {};
  }
  std::shared_ptr<StreamConn> Upstream() const override { return upstream; }
};

TEST(StreamConn, BufferDefaultsOverReadAndWrite) {
  MemoryConn c;
  c.input = "hello";
  auto b = buf::Buffer::NewSize(4);
  ASSERT_TRUE(RunSync(c.ReadBuffer(b)).ok());
  EXPECT_EQ(b.Len(), 4u);
  EXPECT_FALSE(RunSync(c.ReadBuffer(b)).ok());  // full: an error, not a silent zero read
  auto rest = buf::Buffer::NewSize(16);
  ASSERT_TRUE(RunSync(c.ReadBuffer(rest)).ok());
  EXPECT_EQ(rest.Len(), 1u);
  EXPECT_TRUE(RunSync(c.ReadBuffer(rest)).error().Is(ErrEof()));

  c.max_write = 3;  // short writes are continued
  ASSERT_TRUE(RunSync(c.WriteBuffer(std::move(b))).ok());
  EXPECT_EQ(c.output, "hell");
  c.max_write = 0;
  auto more = buf::Buffer::NewSize(8);
  more.Extend(2);
  EXPECT_EQ(RunSync(c.WriteBuffer(std::move(more))).error().Message(), "short write");
}

// A layer that overrides only its I/O; everything else passes down.
class Layer : public StreamConn {
 public:
  explicit Layer(std::shared_ptr<StreamConn> up) : up_(std::move(up)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return up_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return up_->Write(b); }
  Error Close() override { return up_->Close(); }
  std::shared_ptr<StreamConn> Upstream() const override { return up_; }

 private:
  std::shared_ptr<StreamConn> up_;
};

TEST(StreamConn, DefaultsPassToUpstream) {
  MemoryConn bottom;
  EXPECT_TRUE(bottom.CloseWrite().Is(ErrCloseWriteUnsupported()));
  EXPECT_TRUE(bottom.SetWriteDeadline(TimePoint{}));  // nothing below to pass to
  EXPECT_EQ(bottom.RemoteAddr(), nullptr);
  EXPECT_FALSE(bottom.ReaderReplaceable());

  auto inner = std::make_shared<MemoryConn>();
  Layer layer(inner);
  auto t = Clock::now();
  EXPECT_FALSE(layer.SetReadDeadline(t));
  EXPECT_EQ(inner->read_deadline, t);
  EXPECT_TRUE(layer.CloseWrite().Is(ErrCloseWriteUnsupported()));
}

class QueueDatagram : public DatagramConn {
 public:
  std::vector<std::string> packets;
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    if (packets.empty()) co_return ErrClosed();
    std::string p = packets.front();
    packets.erase(packets.begin());
    size_t n = std::min(b.size(), p.size());
    std::memcpy(b.data(), p.data(), n);
    co_return std::pair<size_t, AddrPtr>(n, std::make_shared<UdpAddr>(IpAddr::V4(1, 2, 3, 4), 53));
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
  Error Close() override { return {}; }
};

TEST(DatagramConn, WaitReadFromLendsAndReleases) {
  QueueDatagram d;
  d.packets = {"abc"};
  auto r = RunSync(d.WaitReadFrom());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data.data()), r->data.size()), "abc");
  EXPECT_EQ(r->from->String(), "1.2.3.4:53");
  ASSERT_TRUE(r->release);
  r->release();
  EXPECT_TRUE(RunSync(d.WaitReadFrom()).error().Is(ErrClosed()));
}

}  // namespace
}  // namespace krav
