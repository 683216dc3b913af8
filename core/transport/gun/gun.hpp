// The gRPC tunnel ("gun"): one proxied stream as one HTTP/2 POST whose
// request and response bodies are sequences of gRPC messages, each a
// protobuf message whose field 1 holds one chunk. The client keeps a pool of
// HTTP/2 connections per adapter; the server side is an HTTP/2 request
// handler that turns matching requests into connections.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "transport/gun/message.hpp"
#include "transport/h2/h2.hpp"
#include "transport/tls/tls.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::gun {

inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// Header and varint room a writer leaves in front of a buffer.
inline constexpr size_t kFrontHeadroom = 16;

// The grpc-opts map of a proxy entry.
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  void describe(structure::Fields& v) {
    v("grpc-service-name,omitempty", GrpcServiceName);
    v("grpc-user-agent,omitempty", GrpcUserAgent);
    v("ping-interval,omitempty", PingInterval);
    v("max-connections,omitempty", MaxConnections);
    v("min-streams,omitempty", MinStreams);
    v("max-streams,omitempty", MaxStreams);
  }
};

struct Config {
  std::string ServiceName;
  std::string UserAgent;
  std::string Host;  // :authority
  int PingInterval = 0;
  // How long a PING may go unanswered (the HTTP/2 layer's default).
  std::chrono::seconds PingTimeout{15};
};

// A name starting with "/" is the path itself; else "/" name "/Tun". The
// client puts "GunService" for an empty name.
std::string ServicePath(const std::string& name, bool clientDefault);

// The remote and local address of a tunnelled stream.
struct NetAddr {
  AddrPtr Remote, Local;
  AddrPtr RemoteAddr() const { return Remote; }
  AddrPtr LocalAddr() const { return Local; }
};

// The varint of a protobuf message, read one byte at a time.
awaitable<Result<uint64_t>> ReadUVariant(StreamConn& r);

// One read of a message stream: the next payload bytes into b (empty
// messages are skipped); remain carries what is left of the current message
// between calls. A cut header is the end of the stream; a bad varint is
// "invalid length".
awaitable<Result<size_t>> ReadMessagePayload(StreamConn& r, uint64_t& remain, std::span<uint8_t> b);

using DialFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx)>;

class Transport;

// One tunnelled stream, client or server.
class Conn final : public StreamConn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  Error Close() override;
  Error CloseWrite() override;
  // Any deadline ends the whole stream when it comes.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  // Waits for the request to be open (and, on the client, for the reply's
  // head); its error.
  awaitable<Status> Init();

  struct State;
  explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Conn() override;

 private:
  std::shared_ptr<State> s_;
};
using ConnPtr = std::shared_ptr<Conn>;

// One HTTP/2 connection at a time, dialled anew when the last one has gone
// (GOAWAY, failed PING, a read or write error).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, std::optional<tls::TLSConfig> tlsConfig, Config cfg);
  // A new stream; a failure shows at its first read or write.
  ConnPtr Dial();
  Error Close();
  int64_t Count() const { return count_.load(); }

  // The current connection, dialled when there is none.
  awaitable<Result<h2::SessionPtr>> session();

 private:
  friend class Conn;
  DialFunc dial_;
  std::optional<tls::TLSConfig> tls_;
  Config cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  AsyncMutex dialMu_;
  mutable std::mutex mu_;
  h2::SessionPtr session_;
  bool closed_ = false;
  std::atomic<int64_t> count_{0};
};
using TransportPtr = std::shared_ptr<Transport>;

TransportPtr NewTransport(DialFunc dial, std::optional<tls::TLSConfig> tlsConfig, Config cfg);

// The per-adapter pool of transports.
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  Client(int maxConnections, int minStreams, int maxStreams, Maker maker);
  ConnPtr Dial();
  Error Close();
  // The transport the next stream goes to (exposed for the pool's tests).
  TransportPtr getTransport();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  int maxConnections_, minStreams_, maxStreams_;
  Maker maker_;
  std::vector<TransportPtr> transports_;
};

// A handler for connections the server side makes.
using ConnHandler = std::function<awaitable<void>(StreamConnPtr)>;
using HttpHandler = std::function<awaitable<void>(h2::StreamPtr)>;

// Requests on the service's path, POST with a gRPC content type, become
// connections for handler; others go to fallback (a 404 when none).
HttpHandler NewServerHandler(const std::string& serviceName, ConnHandler handler, HttpHandler fallback = nullptr);

}  // namespace krav::transport::gun
