// The SSH adapter: the tunnel's TCP connections as "direct-tcpip" channels of
// one SSH connection to the server, made by the first dial and shared by the
// later ones until it ends.
//
// Host keys: pinned keys (`host-key`) are the only ones accepted. Without
// them the first key a server shows for its address is remembered in the
// home directory's "ssh_known_hosts" and a later different key is refused,
// so that a server that changes its key cannot pass unnoticed.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/async.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::transport::ssh {
class Client;
struct ClientConfig;
}  // namespace krav::transport::ssh

namespace krav::adapter::outbound {

// A `proxies` entry of type ssh.
struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("username", UserName);
    v("password,omitempty", Password);
    v("private-key,omitempty", PrivateKey);
    v("private-key-passphrase,omitempty", PrivateKeyPassphrase);
    v("host-key,omitempty", HostKey);
    v("host-key-algorithms,omitempty", HostKeyAlgorithms);
  }
};

// The file of first-seen host keys, in the home directory.
inline constexpr const char* kSshKnownHostsFile = "ssh_known_hosts";

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, std::shared_ptr<const transport::ssh::ClientConfig> config);
  ~Ssh() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // The client version text this adapter sends.
  const std::string& ClientVersion() const;
  // Tests only, before the adapter is shared.
  void SetHandshakeTimeout(Clock::duration d) { handshakeTimeout_ = d; }

 private:
  awaitable<Result<std::shared_ptr<transport::ssh::Client>>> connect(ContextPtr ctx);
  static awaitable<void> watch(std::weak_ptr<Ssh> self, std::shared_ptr<transport::ssh::Client> client);

  SshOption option_;
  std::shared_ptr<const transport::ssh::ClientConfig> config_;
  std::shared_ptr<transport::ssh::Client> client_;  // under mu_
  AsyncMutex mu_;
  std::mutex clientMu_;  // client_ for Close and the watcher
  Clock::duration handshakeTimeout_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option, std::string providerName = "");

// The nineteen client versions an adapter draws from.
std::vector<std::string> SshClientVersions();

}  // namespace krav::adapter::outbound
