// WebSocket as a stream transport (RFC 6455 framing of our own over any
// core stream), with early data carried in the upgrade request, and the
// HTTP-upgrade variant that upgrades and then carries raw bytes; plus the
// server side of both, for protocol servers that take an HTTP request over.
//
// The upgrade answer is checked in full at every log level: the status,
// Connection, Upgrade and (WebSocket mode) Sec-WebSocket-Accept against the
// key sent. A control frame longer than 125 bytes fails the read.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/ech/config.hpp"
#include "component/tls/config.hpp"
#include "net/conn/buffered_conn.hpp"
#include "transport/ws/frame.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::ws {

// Header names to their values, as configured.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct WebsocketConfig {
  std::string Host;  // no port: the default Host header and TLS server name
  std::string Port;
  std::string Path;  // may carry a query; "ed" there sets early data
  HeaderMap Headers;
  bool TLS = false;
  component::tls::ConfigPtr TLSConfig;  // null: ALPN http/1.1 only
  std::shared_ptr<component::ech::Config> ECHConfig;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // "": the early data goes into the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  // "ed" in the path's query is sent as it is, never taken as an early-data
  // size (for callers whose own "ed" carries data).
  bool KeepPathQuery = false;
  // Called with each header line of the 101 answer once it checked out; an
  // error fails the dial.
  std::function<Status(std::string_view name, std::string_view value)> OnResponseHeader;
};

inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

// Client side. cfg is changed ("ed" moves into MaxEarlyData); callers build
// one per connection. Without early data the handshake is done on return;
// with it the handshake goes out with the first write.
awaitable<Result<StreamConnPtr>> StreamWebsocketConn(ContextPtr ctx, StreamConnPtr conn, WebsocketConfig& cfg);

// One request head from conn (bytes after it stay in conn).
awaitable<Result<UpgradeRequest>> ReadUpgradeRequest(net::BufferedConn& conn);

// Header lines (name, value) a server adds to its 101 answer.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// Server side: answers 101 on conn (with extra's lines, when given) and
// gives the stream to serve; early data from Sec-WebSocket-Protocol is read
// first.
awaitable<Result<StreamConnPtr>> StreamUpgradedWebsocketConn(net::BufferedConnPtr conn, const UpgradeRequest& req,
                                                             const ResponseHeaders* extra = nullptr);

// The framed stream.
class websocketConn final : public StreamConn {
 public:
  websocketConn(StreamConnPtr conn, bool isServer);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  // A close frame (1000) under a 5-second write deadline, then the stream.
  Error Close() override;
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }

  StreamConnPtr Upstream() const override { return conn_; }
  size_t FrontHeadroom() const override { return kFrameHeadroom; }

 private:
  awaitable<Status> nextFrame();
  awaitable<Status> writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  // At least n bytes (n <= kReadAhead) in rbuf_, each read as large as the
  // room; the end of the stream with none buffered is ErrEof().
  awaitable<Status> fillRaw(size_t n);
  // Takes up to dst.size() bytes of the data frame being read out of rbuf_.
  size_t takeFrameBytes(std::span<uint8_t> dst);
  // A data frame's header when it is buffered whole (control frames and
  // anything else are left to nextFrame): true when one was taken.
  Result<bool> bufferedDataFrame();

  StreamConnPtr conn_;
  bool isServer_;
  AsyncMutex writeMu_;  // data writes and the reader's control answers
  // What the stream below gave, read ahead in large reads (a frame header
  // and a small frame cost no read of their own each): rbuf_[roff_, rend_).
  static constexpr size_t kReadAhead = 32 * 1024;
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0, rend_ = 0;
  // The data frame being read.
  uint64_t remain_ = 0;
  bool inFrame_ = false;
  bool masked_ = false;
  uint32_t mask_ = 0;
  bool closed_ = false;  // a close frame came
};

}  // namespace krav::transport::ws
