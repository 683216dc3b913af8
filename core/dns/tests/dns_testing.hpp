// What the DNS tests share: messages from presentation text, a wall clock
// the test moves, and name server records for a responder.
#pragma once

#include "dns/client.hpp"
#include "dns/msg.hpp"
#include "dns/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace krav::dns::testing {

inline Msg Query(const std::string& name, uint16_t qtype) {
  auto q = Msg::NewQuery(name, qtype);
  EXPECT_TRUE(q.ok());
  return q.ok() ? *q : Msg();
}

// A reply to q with the records ("name ttl IN type data") in the sections.
inline Msg Reply(const Msg& q, std::vector<std::string> answer, std::vector<std::string> authority = {},
                 std::vector<std::string> additional = {}, int rcode = 0) {
  Msg r;
  r.SetReply(q);
  r.SetRcode(rcode);
  for (const auto& a : answer) EXPECT_TRUE(r.AddRecord(Section::Answer, a).ok()) << a;
  for (const auto& a : authority) EXPECT_TRUE(r.AddRecord(Section::Authority, a).ok()) << a;
  for (const auto& a : additional) EXPECT_TRUE(r.AddRecord(Section::Additional, a).ok()) << a;
  return r;
}

// A wall clock that moves only when the test says so.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  NowFunc Func() const {
    auto s = seconds;
    return [s] { return WallTime(std::chrono::seconds(s->load())); };
  }
  void Advance(int64_t by) { seconds->fetch_add(by); }
};

inline awaitable<Result<Msg>> Ask(std::shared_ptr<MessageResolver> r, Msg q) {
  co_return co_await r->ExchangeContext(Context::Background(), q);
}

inline awaitable<Result<Msg>> Exchange(ClientPtr c, Msg q, ContextPtr ctx = Context::Background()) {
  co_return co_await c->ExchangeContext(ctx, q);
}

// The first address of a reply, "none", or the error.
inline std::string First(const Result<Msg>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  auto ips = msgToIP(*r);
  return ips.empty() ? "none" : ips.front().String();
}

struct InPrefix final : ::krav::IpMatcher {
  explicit InPrefix(const char* p) : prefix(*IpPrefix::Parse(p)) {}
  bool MatchIp(const IpAddr& ip) const override { return prefix.Contains(ip); }
  IpPrefix prefix;
};

inline NameServer UDP(const std::string& addr) { return {"udp", addr, nullptr, "", {}, false}; }
inline NameServer TCP(const std::string& addr) { return {"tcp", addr, nullptr, "", {}, false}; }

}  // namespace krav::dns::testing
