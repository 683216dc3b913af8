// The CONNECT-IP request over HTTP/3, in a small HTTP/3 of its own on a
// QUIC connection of core/transport/quic (nghttp3's connection object can
// send neither the datagram setting nor the service's 0x276): a control
// stream with SETTINGS, one request stream whose header blocks go through
// nghttp3's QPACK encoder and decoder with the dynamic table off, capsules
// in DATA frames on that stream, packets as HTTP datagrams in QUIC
// DATAGRAM frames. The test server speaks the same pieces from the other
// side.
#pragma once

#include "common/context.hpp"
#include "transport/masque/ip_conn.hpp"
#include "transport/masque/request.hpp"
#include "transport/masque/wire.hpp"
#include "transport/quic/quic.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::transport::masque {

// A whole HEADERS frame for streamId (QPACK, static table and literals).
Result<std::vector<uint8_t>> EncodeHeadersFrame(int64_t streamId, const std::vector<Field>& fields);
// The fields of a HEADERS frame's payload, in order.
Result<std::vector<Field>> DecodeFieldSection(int64_t streamId, std::span<const uint8_t> payload);
// A DATA frame around payload.
std::vector<uint8_t> DataFrame(std::span<const uint8_t> payload);

// Reads HTTP/3 frames off a QUIC stream, for both roles: the bytes already
// taken stay for the next frame.
class H3FrameReader {
 public:
  explicit H3FrameReader(quic::StreamPtr s) : s_(std::move(s)) {}
  // The next whole frame; ErrEof() at the stream's clean end between
  // frames.
  awaitable<Result<std::pair<uint64_t, std::vector<uint8_t>>>> Next();
  // A varint at the front (the stream type of a unidirectional stream).
  awaitable<Result<uint64_t>> Varint();

 private:
  awaitable<Error> fill();
  quic::StreamPtr s_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

// The HTTP/3 side of one QUIC connection of the client: its control
// stream out, the server's SETTINGS in. Close ends the QUIC connection
// with H3_NO_ERROR.
class H3ClientTransport : public std::enable_shared_from_this<H3ClientTransport> {
 public:
  static Result<std::shared_ptr<H3ClientTransport>> Bind(quic::ConnPtr conn);
  ~H3ClientTransport();
  // The server's SETTINGS, once they came; the dial context's or the
  // connection's end first is the error.
  awaitable<Result<std::vector<Setting>>> Settings(ContextPtr ctx);
  void Close();
  const quic::ConnPtr& Quic() const { return conn_; }

 private:
  explicit H3ClientTransport(quic::ConnPtr conn);
  static awaitable<void> acceptUni(std::shared_ptr<H3ClientTransport> self);
  static awaitable<void> readUni(std::shared_ptr<H3ClientTransport> self, quic::StreamPtr s);
  void settled(Result<std::vector<Setting>> r);

  quic::ConnPtr conn_;
  quic::StreamPtr control_;
  ContextPtr life_;
  CancelFunc end_;
  ContextPtr settledCtx_;
  CancelFunc settle_;
  std::mutex mu_;
  std::optional<Result<std::vector<Setting>>> settings_;
};

// The extended CONNECT on transport: what the server answered, and the
// packet channel when it was a 2xx.
struct H3Dialed {
  int Status = 0;
  IpConnPtr Conn;
  std::vector<Field> ResponseFields;
};
awaitable<Result<H3Dialed>> DialEx(ContextPtr ctx, std::shared_ptr<H3ClientTransport> transport,
                                   std::string uriTemplate, std::string protocol, std::vector<Field> headers,
                                   bool skipExtendedConnectCheck);

// The tunnel over HTTP/3 on an established QUIC connection: the request,
// the route advertisement, a 200 required. ctx bounds the set-up only.
awaitable<Result<Tunnel>> ConnectTunnel(ContextPtr ctx, quic::ConnPtr conn, std::string uriTemplate);

}  // namespace krav::transport::masque
