// The settings of one OpenVPN server as the core's client speaks to it: a
// fixed subset of OpenVPN (TLS mode with an inline CA, a client certificate
// or user name and password, an optional tls-crypt key, dev tun, UDP or TCP,
// one data cipher, key method 2). Prepare normalises and checks the record
// once; afterwards it is shared read-only by every client of the adapter.
#pragma once

#include "common/context.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::openvpn {

struct ClientConfig {
  std::string RemoteHost;
  // Kept wide so that a port out of range is refused rather than cut.
  int64_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PingRestart{0};
  // Filled by Prepare: the decoded 256-byte tls-crypt key, or empty.
  std::vector<uint8_t> TLSCryptKey;

  Error Prepare();
  Error ValidateInstallScriptSubset() const;
  std::string RemoteAddress() const;
  bool LZO() const { return CompLZO == "yes"; }
};

Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view text);
std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeAuth(std::string_view s);
std::string normalizeCompLZO(std::string_view s);

// Key length of a data cipher name (16 for names it does not know).
size_t CipherKeyLength(std::string_view cipher);

}  // namespace krav::transport::openvpn
