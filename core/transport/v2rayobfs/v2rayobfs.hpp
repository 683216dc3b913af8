// v2ray-plugin, client side: the Shadowsocks stream inside a WebSocket
// (optionally over TLS or as a plain HTTP upgrade), and with mux on inside
// one session of the mux.cool framing on top of it.
#pragma once

#include "common/conn.hpp"
#include "component/ech/config.hpp"

#include <map>
#include <memory>
#include <string>

namespace krav::transport::v2rayobfs {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<component::ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

awaitable<Result<StreamConnPtr>> NewV2rayObfs(ContextPtr ctx, StreamConnPtr conn, const Option& option);
// The gost plug-in: the same WebSocket (no HTTP-upgrade variant), with mux
// on inside one stream of an smux (version 1) session.
awaitable<Result<StreamConnPtr>> NewGostWebsocket(ContextPtr ctx, StreamConnPtr conn, const Option& option);

// A client smux session (version 1, no keep-alive) carrying exactly one
// stream; closing the stream ends the session.
class SmuxStream final : public StreamConn {
 public:
  static constexpr uint32_t kStreamID = 3;  // the first stream a client opens
  static constexpr size_t kMaxFrame = 32768;
  explicit SmuxStream(StreamConnPtr c) : c_(std::move(c)) {}
  // Sends the stream's SYN.
  awaitable<Status> Open();
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  size_t remain_ = 0;
  bool fin_ = false;
};

// The session-opening frame (id 0, TCP, 127.0.0.1 port 0).
inline constexpr uint8_t kMuxNewFrame[] = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01,
                                           0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};

// One mux.cool session over a stream. Every received frame is consumed
// whole (extra header bytes, data of frames passed over), so the reader
// stays in step with the sender.
class Mux final : public StreamConn {
 public:
  explicit Mux(StreamConnPtr c);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::vector<uint8_t> out_;
  size_t remain_ = 0;
};

const Error& ErrInvalidMetaLen();  // "invalid metalen"

}  // namespace krav::transport::v2rayobfs
