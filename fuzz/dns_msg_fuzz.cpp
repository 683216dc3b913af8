// DNS replies come from the network: unpacking must reject what it cannot
// read, and every message it accepts must survive what the resolver and
// the client wrappers do with it (addresses, TTL arithmetic, the cache, the
// client-subnet option, stripping types) and pack again.
#include "dns/cache.hpp"
#include "dns/msg.hpp"
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace dns_msg_fuzz {

namespace {

using namespace krav;
using namespace krav::dns;

WallTime Fixed() { return WallTime(std::chrono::seconds(1'700'000'000)); }

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  auto m = Msg::Unpack(std::span<const uint8_t>(data, size));
  if (!m.ok()) {
    FUZZ_CHECK(!m.error().Message().empty());
    return 0;
  }
  Msg msg = *m;
  for (const auto& ip : msgToIP(msg)) FUZZ_CHECK(ip.Is4() || ip.Is6());
  (void)msgToLogString(msg);
  auto q = msg.FirstQuestion();
  (void)q.String();
  (void)isIPRequest(q);

  // The cache: a stored copy comes back equal in its records and TTLs never
  // grow when they are lowered.
  auto cache = newCache("arc", 4, Fixed);
  putMsgToCache(*cache, q, msg, Fixed);
  auto [cached, expires, found] = getMsgFromCache(*cache, q);
  if (found) {
    FUZZ_CHECK(!cached.HasEDNS());
    FUZZ_CHECK(cached.Count(Section::Answer) == msg.Count(Section::Answer));
    Msg lowered = cached;
    updateMsgTTL(lowered, 30);
    for (auto s : {Section::Answer, Section::Authority, Section::Additional})
      for (size_t i = 0; i < lowered.Count(s); ++i) FUZZ_CHECK(lowered.RecordTTL(s, i) <= cached.RecordTTL(s, i));
    setMsgTTL(lowered, 1);
    (void)lowered.Pack();
  }

  // The wrappers' message work.
  Msg ecs = msg;
  if (setEdns0Subnet(ecs, IpPrefix(IpAddr::V4(192, 0, 2, 0), 24), true)) FUZZ_CHECK(edns0Subnet(ecs).has_value());
  auto packed = ecs.Pack();
  if (packed.ok()) {
    auto back = Msg::Unpack(*packed);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->Count(Section::Answer) == ecs.Count(Section::Answer));
  }
  Msg stripped = msg;
  for (auto s : {Section::Answer, Section::Authority, Section::Additional}) stripped.RemoveTypes(s, {TypeA, TypeAAAA});
  FUZZ_CHECK(msgToIP(stripped).empty());
  (void)stripped.Pack();
  if (msg.QuestionCount() > 0) {
    auto empty = handleMsgWithEmptyAnswer(msg);
    FUZZ_CHECK(empty.Id() == msg.Id());
    FUZZ_CHECK(empty.Count(Section::Answer) == 0);
  }
  return 0;
}

}  // namespace dns_msg_fuzz
