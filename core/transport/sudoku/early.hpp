// The Sudoku key exchange carried in the tunnel's first exchange: the
// client hello goes with the authorize request as opaque bytes (exactly
// the start of a raw Sudoku stream), the server hello comes back in the
// answer, and both ends then wrap the tunnel stream with the session keys
// at once.
#pragma once

#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/tunnel/client.hpp"
#include "transport/sudoku/tunnel/server.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::transport::sudoku {

// What both payloads are coded with: the AEAD seed (the client's or the
// server's) and the configuration's method, padding and downlink.
struct EarlyCodecConfig {
  std::string PSK;
  ProtocolConfig Codec;  // AEADMethod, PaddingMin/Max, EnablePureDownlink
};
EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string psk);

class EarlyClientState {
 public:
  std::vector<uint8_t> RequestPayload;

  Status ProcessResponse(std::span<const uint8_t> response);
  bool Ready() const { return responseSet_; }
  Result<StreamConnPtr> WrapConn(StreamConnPtr c) const;

 private:
  friend Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(EarlyCodecConfig, TablePtr, uint32_t, bool,
                                                                       const KIPUserHash&, uint32_t);
  EarlyCodecConfig codec_;
  TablePtr table_;
  KIPNonce nonce_{};
  X25519Key key_;
  std::vector<uint8_t> c2s_, s2c_;
  bool responseSet_ = false;
};

Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(EarlyCodecConfig codec, TablePtr table, uint32_t hint,
                                                              bool hasHint, const KIPUserHash& user, uint32_t feats);
Result<std::shared_ptr<tunnel::ClientEarlyHandshake>> newClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg);

using ReplayAllowFunc = std::function<bool(const std::string& userHash, const KIPNonce& nonce)>;

class EarlyServerState {
 public:
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;
  Result<StreamConnPtr> WrapConn(StreamConnPtr c) const;

 private:
  friend Result<std::shared_ptr<EarlyServerState>> processEarlyClientPayloadForTable(
      const EarlyCodecConfig&, const ReplayAllowFunc&, const TablePtr&, const std::vector<TablePtr>&,
      std::span<const uint8_t>, int64_t);
  EarlyCodecConfig codec_;
  TablePtr table_;
  std::vector<uint8_t> c2s_, s2c_;
};

// now: Unix seconds of the freshness check (the system's when zero).
Result<std::shared_ptr<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& codec,
                                                                    const ReplayAllowFunc& allow,
                                                                    const std::vector<TablePtr>& candidates,
                                                                    std::span<const uint8_t> payload,
                                                                    int64_t now = 0);
tunnel::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig codec,
                                                                   std::vector<TablePtr> candidates,
                                                                   ReplayAllowFunc allow);

}  // namespace krav::transport::sudoku
