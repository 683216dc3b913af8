// The Snell adapter: TCP, and UDP from version 3, each over one encrypted
// stream to the server (versions 1 to 3 on the AEAD chunk stream, 4 on its
// own record layer), optionally behind simple-obfs; version 2, and 4 with
// reuse, take idle streams from a pool.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/structure/value.hpp"
#include "transport/snell/pool.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type snell.
struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  structure::Map ObfsOpts;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("psk", Psk);
    v("udp,omitempty", UDP);
    v("version,omitempty", Version);
    v("reuse,omitempty", Reuse);
    v("obfs-opts,omitempty", ObfsOpts);
  }
};

// obfs-opts
struct SnellObfsOption {
  std::string Mode;
  std::string Host;

  void describe(structure::Fields& v) {
    v("mode,omitempty", Mode);
    v("host,omitempty", Host);
  }
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // simple-obfs, the Snell layer and the request header over a connection
  // to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;

  const SnellOption& Option() const { return option_; }
  int Version() const { return version_; }
  bool Reuse() const { return reuse_; }
  const SnellObfsOption& ObfsOption() const { return obfsOption_; }
  // Idle streams in the pool (0 without reuse).
  std::size_t IdleStreams() const { return pool_ ? pool_->Idle() : 0; }

 private:
  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option, std::string providerName);
  transport::snell::SnellPtr snellStreamConn(StreamConnPtr c) const;
  awaitable<Status> writeHeaderContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) const;

  SnellOption option_;
  std::vector<uint8_t> psk_;
  std::shared_ptr<transport::snell::Pool> pool_;
  SnellObfsOption obfsOption_;
  int version_ = 1;
  bool reuse_ = false;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
