/*
 * Builds small closures that each edit one aspect of a Metadata, and applies a list of them in
 * order. Each closure owns its captured value, so it can outlive the caller's arguments and be run
 * on many connections.
 */
#include "adapter/inbound/addition.hpp"

#include <utility>

namespace krav::adapter::inbound {

namespace {

// The destination that SetRemoteAddr finds in addr, as an address and port.
std::optional<AddrPort> ParsedAddr(const AddrPtr& addr) {
  // Parsing into a scratch object keeps the real destination untouched, as SetRemoteAddr writes
  // there.
  Metadata scratch;
  if (!addr || scratch.SetRemoteAddr(addr)) return std::nullopt;
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return AddrPort{scratch.DstIP.Unmap(), scratch.DstPort};
}

}  // namespace

Addition WithInName(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}

Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialRules = name; };
}

Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialProxy = name; };
}

Addition WithSrcAddr(AddrPtr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    // The address is parsed on each application, and IP and port are set together or not at all.
    if (auto ap = ParsedAddr(addr)) {
      m.SrcIP = ap->addr;
      m.SrcPort = ap->port;
    }
  };
}

Addition WithInAddr(AddrPtr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    if (auto ap = ParsedAddr(addr)) {
      m.InIP = ap->addr;
      m.InPort = ap->port;
    }
  };
}

Addition WithDstAddr(AddrPtr addr) {
  // Here the real Metadata is the target, so the destination fields are written directly.
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

Addition WithPrivateDestinationsOff() {
  return [](Metadata& m) { m.PrivateDestinationsOff = true; };
}

Addition Placeholder() {
  return [](Metadata&) {};
}

void ApplyAdditions(Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions)
    if (a) a(metadata);
}

}  // namespace krav::adapter::inbound
