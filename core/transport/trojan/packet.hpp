// The head of a Trojan UDP packet (source or target address, length, CR LF)
// parsed from bytes without any I/O, so that the stream readers and the
// fuzz target share one parser.
#pragma once

#include "common/error.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>

namespace krav::transport::trojan {

// The part of the head the parser waits for.
enum class PacketStage { Addr, Length, Crlf };

struct PacketHead {
  AddrPtr from;       // IPv4 or IPv6 with the port
  size_t length = 0;  // payload bytes that follow
  size_t size = 0;    // bytes of the head
};

struct PacketParse {
  size_t need = 0;  // 0: the head is complete; else the bytes the head needs in all
  PacketStage stage = PacketStage::Addr;
};

// Errors: "read addr error" (unknown address type), "parse addr error" (a
// name or other non-IP address), "packet invalid" (over 8192 bytes).
Result<PacketParse> ParsePacketHead(std::span<const uint8_t> b, PacketHead& head);

// The error text of a read that ended at stage.
const Error& StageError(PacketStage stage);

}  // namespace krav::transport::trojan
