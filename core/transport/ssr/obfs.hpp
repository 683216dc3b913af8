// ShadowsocksR obfs plug-ins: beneath the stream cipher, they dress the
// start of the encrypted stream as an HTTP request (http_simple,
// http_post), a random blob that waits for the answer (random_head) or a
// resumed TLS 1.2 session (tls1.2_ticket_auth); plain adds nothing. TCP
// only. One plug-in per proxy entry, one StreamConn per connection.
#pragma once

#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/ssr/obfs_wire.hpp"
#include "transport/ssr/tools.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace krav::transport::ssr::obfs {

using tools::Bytes;

// The settings every plug-in gets.
struct Base {
  std::string Host;
  int Port = 0;
  // The stream cipher's key, or for no cipher the password derived to 16 bytes.
  Bytes Key;
  int IVSize = 0;
  std::string Param;
  // null: the system's sources.
  tools::RandomPtr Rand;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual StreamConnPtr StreamConn(StreamConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};
// Exact names; "Obfs NAME not supported" for others.
Result<Picked> PickObfs(const std::string& name, Base base);

// A first HTTP answer head is gathered across reads up to this much.
inline constexpr size_t kMaxAnswerHead = 32768;

// The User-Agent strings http_simple and http_post choose from.
std::span<const std::string_view> UserAgents();

// Internal constructors, for PickObfs.
ObfsPtr NewHTTP(Base base, bool post);
ObfsPtr NewRandomHead(Base base);
ObfsPtr NewTLS12Ticket(Base base);

}  // namespace krav::transport::ssr::obfs
