// The REALITY server: a client whose ClientHello carries a session id
// sealed for this server's X25519 key, with an accepted short id, server
// name and clock, gets TLS 1.3 with the proof certificate (a throw-away
// Ed25519 leaf whose signature is an HMAC under the agreed key); everybody
// else is relayed byte for byte to the target (`dest`), which the core's
// tunnel reaches (through `proxy` when one is named), under the fallback
// limits.
//
// A zero max-time-difference checks no clock; zero limits hold nothing.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/reality/hello.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace krav::listener::reality {

struct Limit {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

class Builder {
 public:
  ~Builder();
  // TLS 1.3 with the proof for an authenticated client (its ALPN answered
  // from alpn), else the relay to the target; the error then ends the
  // stream (which is closed). onRelay is called when a relay starts.
  awaitable<Result<StreamConnPtr>> Handshake(StreamConnPtr raw, const std::vector<std::string>& alpn,
                                             std::function<void()> onRelay = nullptr) const;

  // What a hello's token says for this server (tests, benchmarks).
  struct Verdict {
    bool ok = false;
    std::vector<uint8_t> authKey;
  };
  Verdict Authenticate(const ClientHello& hello, std::span<const uint8_t> message) const;

  // The clock (ntp's by default; tests set it).
  std::function<std::chrono::system_clock::time_point()> Now;

 private:
  friend Result<std::shared_ptr<Builder>> Build(const config::RealityConfig& c, TunnelPtr tunnel);
  Builder() = default;
  std::array<uint8_t, 32> privateKey_{};
  std::set<std::array<uint8_t, 8>> shortIDs_;
  std::set<std::string> serverNames_;
  std::chrono::nanoseconds maxTimeDiff_{0};
  std::string dest_;
  std::string proxy_;
  Limit upload_, download_;
  TunnelPtr tunnel_;
};
using BuilderPtr = std::shared_ptr<Builder>;

// Errors: "decode private key: %w", "invalid private key", "invalid
// short_id[%d]: %s", "decode short_id[%d] '%s': %w".
Result<BuilderPtr> Build(const config::RealityConfig& c, TunnelPtr tunnel);

// URL-safe base64 without padding (the key's form).
Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view s);

}  // namespace krav::listener::reality
