// The TLS 1.2 path of the client engine: ECDHE key exchange with RSA or
// ECDSA signatures, AES-GCM, ChaCha20-Poly1305 or AES-CBC records, and the extended
// master secret (RFC 7627) when both sides offer it. Taken when a server
// answers the hello with TLS 1.2 (as browsers do).
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace krav::component::utls {

struct Certificate;

// TLS 1.2 PRF (RFC 5246 5) with the suite's hash.
Bytes PRF12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length);
Bytes MasterSecret12(Hash h, ByteView preMaster, ByteView clientRandom, ByteView serverRandom);
// RFC 7627: over the session hash (ClientHello..ClientKeyExchange).
Bytes ExtendedMasterSecret12(Hash h, ByteView preMaster, ByteView sessionHash);
// client_write_key, server_write_key, client_write_IV, server_write_IV;
// CBC suites also the MAC keys (first in the key block) and no IVs.
struct KeyBlock12 {
  Bytes ClientKey, ServerKey, ClientIV, ServerIV;
  Bytes ClientMAC, ServerMAC;
};
KeyBlock12 DeriveKeyBlock12(const CipherSuite& suite, ByteView master, ByteView clientRandom,
                            ByteView serverRandom);
// verify_data of a TLS 1.2 Finished; client: "client finished".
Bytes FinishedVerifyData12(Hash h, ByteView master, bool client, ByteView transcriptHash);
// RFC 5705.
Bytes ExportKeyingMaterial12(Hash h, ByteView master, ByteView clientRandom, ByteView serverRandom,
                             std::string_view label, ByteView context, bool hasContext, size_t length);

// What the TLS 1.2 flights need of the connection.
class HandshakeIO {
 public:
  virtual ~HandshakeIO() = default;
  virtual awaitable<Result<HandshakeMessage>> ReadHandshake() = 0;
  // Waits for the peer's ChangeCipherSpec (no handshake bytes may be
  // pending).
  virtual awaitable<Status> ReadChangeCipherSpec() = 0;
  virtual awaitable<Status> WriteHandshake(ByteView message) = 0;
  virtual awaitable<Status> WriteChangeCipherSpec() = 0;
  virtual void SetReadCipher(std::unique_ptr<RecordCipher> c) = 0;
  virtual void SetWriteCipher(std::unique_ptr<RecordCipher> c) = 0;
  // The full certificate policy over the presented chain.
  virtual Status VerifyServerCertificates(const CertificateMsg& certs) = 0;
  // The leaf's public key, after VerifyServerCertificates.
  virtual evp_pkey_st* PeerPublicKey() = 0;
  // The client certificate for a request (null: send none).
  virtual Result<std::shared_ptr<const Certificate>> ClientCertificate(const CertificateRequestMsg& req,
                                                                       uint16_t version) = 0;
  virtual void SetOCSPResponse(ByteView resp) = 0;
};

struct Handshake12Params {
  const CipherSuite* Suite = nullptr;
  std::array<uint8_t, 32> ClientRandom{};
  std::array<uint8_t, 32> ServerRandom{};
  bool ExtendedMasterSecret = false;  // both offered it
  bool OCSPStapling = false;          // the server will send CertificateStatus
  bool TicketExpected = false;        // the server will send NewSessionTicket
  std::vector<uint16_t> OfferedGroups;
  std::vector<uint16_t> OfferedSignatureSchemes;
};

struct Handshake12Result {
  Bytes MasterSecret;
  Bytes ClientFinished;  // tls-unique
};

// The flights after the ServerHello; transcript holds ClientHello and
// ServerHello already.
awaitable<Result<Handshake12Result>> RunHandshake12(HandshakeIO& io, Transcript& transcript,
                                                    Handshake12Params params);

}  // namespace krav::component::utls
