// Encrypted Client Hello on the client engine: the inner hello (the real
// server name, the inner extension, TLS 1.3 only), the outer hello (the
// configuration's public name, its own random, the HPKE-sealed inner hello
// padded to hide the name's length), the server's acceptance signal in the
// ServerHello random or the HelloRetryRequest extension, and the rejection
// error that carries the server's retry configs.
#pragma once

#include "common/result.hpp"
#include "component/ech/hpke.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/keyschedule.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::component::utls {

inline constexpr uint8_t kECHTypeOuter = 0;
inline constexpr uint8_t kECHTypeInner = 1;
inline constexpr uint8_t kAlertECHRequired = 121;

// "tls: server rejected ECH": the sentinel every rejection error carries.
const Error& ErrECHRejected();
// A rejection with the server's retry configs (an ECHConfigList; empty when
// the server sent none).
Error ECHRejectionError(std::span<const uint8_t> retryConfigList);
// The retry configs a rejection error carries; empty for any other error.
std::vector<uint8_t> ECHRetryConfigList(const Error& e);

// One ECH attempt: the chosen configuration and the HPKE sender.
struct ECHClientState {
  std::vector<uint8_t> ConfigRaw;
  uint8_t ConfigID = 0;
  uint16_t KDF = 0, AEAD = 0;
  uint8_t MaxNameLength = 0;
  std::string PublicName;
  ech::hpke::Context Hpke;
  std::vector<uint8_t> Enc;
  std::array<uint8_t, 32> OuterRandom{};
  // supported_versions of the hello as prepared: the outer hello keeps it.
  std::vector<uint8_t> OuterVersions;
  bool HadVersions = false;
  // The last inner hello as marshalled (with the session id).
  Bytes InnerRaw;
  int HellosSealed = 0;
  bool RetrySeen = false, RetryAccepted = false;
};

// The first configuration of the list this client can use, with a fresh
// HPKE sender for it.
Result<ECHClientState> NewECHClientState(std::span<const uint8_t> configList);

// Turns the prepared hello into the inner hello: the ECH extension (GREASE
// included) becomes the inner marker, versions below TLS 1.3 leave
// supported_versions. Remembers what the outer hello keeps.
::krav::Status MakeInnerHello(ECHClientState& s, ClientHelloMsg& hello);

// EncodedClientHelloInner: the inner hello's body with an empty session id
// and the zero padding that hides the server name's length.
Bytes EncodeInnerHello(const ClientHelloMsg& inner, uint8_t maxNameLength);

// The marshalled ClientHelloOuter for inner (which the caller has
// marshalled into s.InnerRaw): the public name, the outer random, the outer
// extension with the sealed inner hello. The first hello sends enc, a
// second one (after HelloRetryRequest) an empty one.
Result<Bytes> SealOuterHello(ECHClientState& s, const ClientHelloMsg& inner);

// The outer ECH extension's body.
Bytes OuterECHExtension(uint16_t kdf, uint16_t aead, uint8_t configId, std::span<const uint8_t> enc,
                        std::span<const uint8_t> payload);

// Where the body of the first extension of type lies within a marshalled
// ClientHello (client) or ServerHello (!client) message; none when absent
// or malformed.
struct ExtensionSpan {
  size_t Offset = 0;
  size_t Length = 0;
};
std::optional<ExtensionSpan> FindExtension(std::span<const uint8_t> message, bool client, uint16_t type);

// The 8 confirmation bytes: over base, then message (its confirmation bytes
// already zeroed), keyed by the inner random.
Bytes ECHConfirmation(Hash h, const Transcript& base, std::span<const uint8_t> message,
                      std::span<const uint8_t> innerRandom, std::string_view label);
// Whether the ServerHello confirms the inner hello; base is the inner
// transcript before it.
bool ServerHelloAcceptsECH(Hash h, const Transcript& base, std::span<const uint8_t> serverHelloRaw,
                           std::span<const uint8_t> innerRandom);
// The same for a HelloRetryRequest; base holds the first inner hello
// already replaced by its message_hash.
bool HelloRetryAcceptsECH(Hash h, const Transcript& base, std::span<const uint8_t> hrrRaw,
                          std::span<const uint8_t> innerRandom);

}  // namespace krav::component::utls
