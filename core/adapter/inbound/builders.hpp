// Metadata of inbound connections and datagrams. Every builder sets its
// own fields first and then applies the caller's additions in order.
// Builders never fail: an address that does not parse leaves its fields
// empty.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/packet.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace krav::adapter::inbound {

// A stream whose target came as a SOCKS address: TCP, the given type,
// source from the remote end, inbound from the local end.
Metadata NewSocket(std::span<const uint8_t> target, const StreamConn& conn, Type type,
                   const Additions& additions);

// A request the HTTP listener forwards through an in-memory pipe: the
// record describes src, the client's real connection.
Metadata NewHTTP(std::span<const uint8_t> target, const StreamConn& src, const Additions& additions);

// A CONNECT request; host is the host part of the request's URL.
Metadata NewHTTPS(std::string_view host, const StreamConn& conn, const Additions& additions);

// A datagram: UDP, the given type, source from the packet's sender,
// inbound from the packet's InAddr when it offers one.
Metadata NewPacket(std::span<const uint8_t> target, const UDPPacket& packet, Type type,
                   const Additions& additions);

}  // namespace krav::adapter::inbound
