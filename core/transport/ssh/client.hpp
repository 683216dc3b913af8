// The client side of SSH (over libssh2) on any core stream: the handshake,
// authentication by key and/or password, and "direct-tcpip" channels used as
// streams.
//
// libssh2 runs non-blocking and never touches a socket: its send and receive
// callbacks fill and drain buffers that one reader and one writer task move
// to and from the core's stream. Every libssh2 call of a connection runs on
// that connection's strand; channels hop onto it for each operation.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::ssh {

// Accepts (empty error) or refuses the server's host key, given its type
// name and wire form.
using HostKeyCheck = std::function<Error(const std::string& type, std::span<const uint8_t> wire)>;

struct ClientConfig {
  std::string User;
  // A private key (PEM or OpenSSH text), offered before the password.
  std::optional<std::string> PrivateKey;
  std::string Passphrase;
  std::optional<std::string> Password;
  HostKeyCheck CheckHostKey;  // null accepts every key
  std::string ClientVersion;  // "SSH-2.0-..."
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

// Checks that text is a private key this client can use, decrypting it with
// passphrase when it is encrypted.
Error ParsePrivateKey(std::string_view text, const std::string& passphrase);

// The wire form of the key on an authorized-keys line ("type base64
// [comment]").
Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line);

// The type name a key's wire form starts with ("" when it is malformed).
std::string KeyType(std::span<const uint8_t> wire);

}  // namespace krav::transport::ssh
