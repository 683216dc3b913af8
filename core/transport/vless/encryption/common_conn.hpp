// The secured stream of VLESS encryption: bytes cut into AEAD records that
// look like TLS application data (at most 8192 plaintext bytes each when
// writing, up to 16984 accepted when reading), a key renewed from the last
// record when a direction's nonce counter wraps, the 0-RTT hello sent in
// front of the first record, and on a client the peer's random and padding
// read at the first read. XorConn beneath it hides the record headers
// behind an AES-CTR keystream (mode "random").
//
// One reading and one writing task may use a connection at once.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/vless/encryption/record.hpp"
#include "transport/vless/encryption/settings.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace krav::transport::vless::encryption {

// "new handshake needed": a 0-RTT answer that is no record (the server
// dropped the ticket); the ticket is expired.
const Error& ErrNewHandshakeNeeded();

class XorConn final : public StreamConn {
 public:
  XorConn(StreamConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCtr, size_t outSkip = 0,
          size_t inSkip = 0)
      : conn_(std::move(conn)), ctr_(std::move(ctr)), peerCtr_(std::move(peerCtr)), outSkip_(outSkip),
        inSkip_(inSkip) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return conn_->Close(); }
  std::shared_ptr<StreamConn> Upstream() const override { return conn_; }

  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCtr_ = std::move(c); }

 private:
  // Walks b, XORing the header bytes with ctr; peer: XOR before collecting.
  void walk(std::span<uint8_t> b, CTR* ctr, size_t& skip, std::vector<uint8_t>& header, bool peer);

  StreamConnPtr conn_;
  std::unique_ptr<CTR> ctr_, peerCtr_;
  size_t outSkip_ = 0, inSkip_ = 0;
  std::vector<uint8_t> outHeader_, inHeader_;
};

class CommonConn final : public StreamConn {
 public:
  struct Setup {
    StreamConnPtr conn;  // the stream below (an XorConn in mode random)
    bool useAES = true;
    std::shared_ptr<ClientInstance> client;  // a 0-RTT client until confirmed
    std::vector<uint8_t> unitedKey;
    std::vector<uint8_t> preWrite;
    std::unique_ptr<AEAD> aead;
    std::unique_ptr<AEAD> peerAead;             // null: read the peer random first
    std::optional<std::vector<uint8_t>> peerPadding;  // a 1-RTT client's
  };
  explicit CommonConn(Setup s);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return conn_->Close(); }
  std::shared_ptr<StreamConn> Upstream() const override { return conn_; }

  // For Vision: the plaintext not yet taken, the received bytes not yet
  // opened (none: records are read exactly, header then body), and the
  // stream below. Each Take hands its bytes out once and clears them.
  std::span<const uint8_t> input() const { return input_; }
  std::span<const uint8_t> rawInput() const { return {}; }
  std::vector<uint8_t> TakeInput() {
    std::vector<uint8_t> out(input_.begin(), input_.end());
    input_ = {};
    return out;
  }
  std::vector<uint8_t> TakeRawInput() { return {}; }
  const StreamConnPtr& Conn() const { return conn_; }
  // The ciphers (tests reach the nonce wrap through them).
  AEAD& WriteAEAD() { return *aead_; }
  AEAD* ReadAEAD() { return peerAead_.get(); }

 private:
  StreamConnPtr conn_;
  bool useAES_;
  std::shared_ptr<ClientInstance> client_;
  std::vector<uint8_t> unitedKey_;
  std::vector<uint8_t> preWrite_;
  std::unique_ptr<AEAD> aead_, peerAead_;
  std::optional<std::vector<uint8_t>> peerPadding_;
  std::vector<uint8_t> rawInput_;
  std::span<const uint8_t> input_;
};

}  // namespace krav::transport::vless::encryption
