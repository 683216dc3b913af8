// The destination policy of the protocol servers. A listener of a protocol
// server without `allow-private-destinations` must not become a way into
// the machine or its LAN: where the core dials such a flow directly, the
// address it dials (after name resolution) is checked here. Targets the
// operator set (a fallback, REALITY's dest) go through the tunnel as the
// core's own connections and are not marked, so they are not checked.
//
// Every later server calls the same pieces: its listener adds
// adapter::inbound::WithPrivateDestinationsOff() to its additions unless
// the key is on (legacy single-port servers always add it), and the direct
// paths call Check.
#pragma once

#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <string_view>

namespace krav::component::destpolicy {

// The listener key every protocol-server kind has; false when absent.
inline constexpr std::string_view kAllowPrivateKey = "allow-private-destinations";

// Loopback, unspecified (0.0.0.0/8, ::), link-local, private (10/8,
// 172.16/12, 192.168/16), unique-local (fc00::/7), multicast, the IPv4
// broadcast and every address of the machine's own interfaces; IPv4-mapped
// and IPv4-compatible forms are judged by their IPv4 address.
bool IsPrivateDestination(const IpAddr& ip);

// The sentinel of every refusal (the tunnel does not retry it).
const Error& ErrRefused();

// "destination %s refused: private destinations are off for this
// listener" when the flow is marked and ip (with the flow's port) is
// private; the warning "[%s] %s: destination %s refused: ..." (inbound
// type, inbound name, address) is logged at most once per call site that
// asks (warn).
Status Check(const Metadata& flow, const IpAddr& ip, uint16_t port, bool warn = true);

}  // namespace krav::component::destpolicy
