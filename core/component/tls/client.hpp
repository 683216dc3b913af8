// The TLS library's own client over any stream of the core.
//
// The handshake runs on the first Read or Write, or when asked with a
// context. Certificate checks follow the Config: chain, dates and name
// against RootCAs at Config::Time, then VerifyPeerCertificate and
// VerifyConnection; any failure fails the handshake with its error.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "component/tls/config.hpp"

#include <memory>

namespace krav::component::tls {

class TLSConn final : public StreamConn {
 public:
  struct Impl;
  explicit TLSConn(std::unique_ptr<Impl> impl);
  ~TLSConn() override;

  awaitable<Status> Handshake(ContextPtr ctx);
  tls::ConnectionState ConnectionState() const;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  // A half close would need an alert on the wire first; the relay closes
  // the whole connection instead.
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }

  StreamConnPtr Upstream() const override;

  // For a reader that must not wait inside the connection (a multiplexer
  // whose streams have their own deadlines): the plaintext of the records
  // already received whole, up to b's size, without reading the stream
  // below; 0 when none is ready (also before the handshake). Errors and the
  // end as Read gives them. An answer the library queues on the way (a key
  // update) goes out with the next Read, Write or Receive.
  Result<size_t> ReadReceived(std::span<uint8_t> b);
  // One read of the stream below, kept unopened for ReadReceived or Read:
  // the wait a ReadReceived that gave 0 needs.
  awaitable<Status> Receive();

  // For a layer that takes the stream below over from TLS (Vision): the
  // decrypted bytes not yet read, and the received bytes not yet decrypted.
  // Each is handed out once and cleared here. Reads never run ahead of the
  // record being decrypted, so the library itself holds nothing more.
  std::vector<uint8_t> TakePlaintext();
  std::vector<uint8_t> TakeRawInput();
  // From now on a read gives at most one record's plaintext (by default it
  // gives every record already received whole, up to its buffer), so that
  // no record past the one a taking-over layer stops at is opened. Call
  // before the first read.
  void ReadRecordAtATime();

 private:
  std::unique_ptr<Impl> impl_;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// The checks of a server's certificates (leaf first) as every client of
// the core runs them: the chain, dates and name against RootCAs at Time
// unless verification is skipped, then VerifyPeerCertificate and
// VerifyConnection with state. The same texts as the handshake's.
Status VerifyServerCertificates(const Config& cfg, const std::vector<X509Certificate>& peer,
                                const tls::ConnectionState& state);

// A client over conn; the configuration is read at every handshake step,
// so the caller must not change it afterwards. Fails only when the TLS
// library cannot be set up or the configuration lacks both ServerName and
// InsecureSkipVerify.
Result<TLSConnPtr> Client(StreamConnPtr conn, ConfigPtr config);

// A server over conn presenting the configuration's first certificate;
// MinVersion and MaxVersion bound the version, ALPN picks the first of the
// client's protocols that NextProtos lists. Client certificates are not
// asked for. Fails when the TLS library cannot be set up or there is no
// certificate.
Result<TLSConnPtr> Server(StreamConnPtr conn, ConfigPtr config);

}  // namespace krav::component::tls
