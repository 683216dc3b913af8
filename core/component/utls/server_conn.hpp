// The TLS 1.3 server of server13.hpp over a stream: the handshake, then
// the application data as a byte stream. Records carry at most 2^14 bytes
// each way; the client's KeyUpdate is followed (answered when it asks);
// its close_notify reads as the end of the stream; a failure sends its
// alert once.
//
// One reading and one writing task may use it at once.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "component/tls/config.hpp"
#include "component/utls/server13.hpp"

#include <atomic>
#include <memory>

namespace krav::component::utls {

class ServerConn13 final : public StreamConn, public std::enable_shared_from_this<ServerConn13> {
 public:
  ServerConn13(StreamConnPtr raw, Established13 session);
  ~ServerConn13() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends close_notify; later writes fail.
  awaitable<Status> CloseNotify();
  Error Close() override;
  // No half-close: close_notify goes out, then the stream is closed.
  Error CloseWrite() override;

  AddrPtr LocalAddr() const override { return raw_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  StreamConnPtr Upstream() const override { return raw_; }

  tls::ConnectionState ConnectionState() const;

  // For Vision, which takes the stream below over: the decrypted bytes not
  // yet read and the received bytes not yet cut into records, each handed
  // out once; call from the reading task.
  std::vector<uint8_t> TakePlaintext();
  std::vector<uint8_t> TakeRawInput();

 private:
  awaitable<Result<OpenedRecord>> readRecord();
  awaitable<Status> writeLocked(ContentType type, ByteView payload);
  awaitable<Status> onHandshakeData(const Bytes& data);
  awaitable<void> sendAlert(uint8_t desc);
  static awaitable<void> closeAfterNotify(std::shared_ptr<ServerConn13> c);

  StreamConnPtr raw_;
  const CipherSuite* suite_;
  std::unique_ptr<RecordCipher> read_, write_;
  Bytes clientTraffic_, serverTraffic_;
  std::string alpn_, serverName_;

  // The reading task's.
  Bytes in_;
  size_t inOff_ = 0;
  Bytes app_;
  size_t appOff_ = 0;
  Bytes post_;  // a KeyUpdate as it comes
  bool gotCloseNotify_ = false;
  Error readFailed_;

  AsyncMutex writeMu_;
  bool writeClosed_ = false;  // writeMu_
  std::atomic<bool> alertSent_{false};
};
using ServerConn13Ptr = std::shared_ptr<ServerConn13>;

// The handshake over raw: hello is the ClientHello message already read
// from it, rest what was read after that. A failure sends its alert; raw is
// left to the caller.
awaitable<Result<ServerConn13Ptr>> Accept13(StreamConnPtr raw, std::vector<uint8_t> hello, std::vector<uint8_t> rest,
                                            ServerConfig13 config);

}  // namespace krav::component::utls
