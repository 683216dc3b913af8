// The client side of SSH (over libssh) on any core stream: the handshake,
// authentication by key and/or password, and "direct-tcpip" channels used as
// streams.
//
// libssh runs non-blocking on a descriptor it is given. A plain socket from
// the dialer is handed over as it is (a duplicate of its descriptor, so the
// connection's Close still ends it); any other stream (a dialer-proxy
// chain) is bridged through a socket pair. Every libssh call of a
// connection runs on that connection's strand, between readiness waits on
// the descriptor; a channel's writes and close hop onto it, while its reads
// take what arrived from the channel's inbox on the reader's own strand.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/ssh/keys.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::ssh {

// The ciphers offered, in order: AES-GCM first, as AES instructions make it
// the cheapest per byte on both ends.
inline constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr";

// Accepts (empty error) or refuses the server's host key, given its type
// name and wire form.
using HostKeyCheck = std::function<Error(const std::string& type, std::span<const uint8_t> wire)>;

// A decoded private key, ready to sign.
class PrivateKey;
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// Decodes a private key (OpenSSH or PEM text, any key type the library
// knows), decrypting it with passphrase when it is encrypted.
Result<PrivateKeyPtr> LoadPrivateKey(std::string_view text, const std::string& passphrase);

struct ClientConfig {
  std::string User;
  PrivateKeyPtr Key;  // offered before the password
  std::optional<std::string> Password;
  HostKeyCheck CheckHostKey;  // null accepts every key
  // "SSH-2.0-..." sent to the server; empty: libssh's own.
  std::string ClientVersion;
  std::vector<std::string> HostKeyAlgorithms;
};

// One SSH connection.
class Client {
 public:
  virtual ~Client() = default;
  // A "direct-tcpip" channel to host:port; ctx bounds the opening.
  virtual awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) = 0;
  // Until the connection ends, for whatever reason.
  virtual awaitable<void> Wait() = 0;
  // Ends the connection and its channels; from any thread.
  virtual Error Close() = 0;
  virtual bool Closed() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The handshake, host-key check and authentication over conn. Closing conn
// breaks it off (that is how a deadline ends it); on failure conn is closed.
awaitable<Result<ClientPtr>> NewClient(StreamConnPtr conn, std::shared_ptr<const ClientConfig> config);

}  // namespace krav::transport::ssh
