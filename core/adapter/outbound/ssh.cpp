/*
 * Runs the tunnel's TCP connections as channels of one shared SSH connection. Each dial asks
 * connect for the live client, which is made if there is none, and opens a channel on it. A
 * spawned watcher waits for the client's end and drops it from the adapter. NewSsh prepares the
 * configuration that stays fixed from then on: credentials, client version and the host key check,
 * which compares with pinned keys or with a file of keys seen before.
 */
#include "adapter/outbound/ssh.hpp"

#include "adapter/outbound/proxy_handshake.hpp"
#include "common/path.hpp"
#include "common/structure/text.hpp"
#include "transport/ssh/client.hpp"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krav::adapter::outbound {

namespace ssh = transport::ssh;

namespace {

// A server that stalls the handshake must not hold a dial forever, even when
// the caller's context never ends.
constexpr auto kSshHandshakeTimeout = std::chrono::seconds(10);

Error hostKeyMismatch(const std::string& type, std::span<const uint8_t> wire) {
  return errorf("host key mismatch, server send :{} {}", type,
                structure::text::EncodeBase64(wire.data(), wire.size()));
}

// The known-hosts file is read and rewritten whole under this lock.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the file through a temporary file beside it, readable by the user
// only.
Error writeReplacing(const std::string& path, const std::string& data) {
  // The process id keeps two processes from writing the same temporary file, and the shared
  // directory keeps the later rename within one file system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("open {}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built first because close and unlink may change errno.
      Error e = errorf("write {}: {}", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errorf("write {}: {}", tmp, std::strerror(errno));
  }
  // The rename swaps the file in one step, so a reader sees the old list or the new one, never a
  // half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errorf("rename {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

// Trust on first use: the first key seen for the address is kept, a later
// different one is refused.
Error checkKnownHost(const std::string& address, const std::string& type, std::span<const uint8_t> wire) {
  std::string encoded = structure::text::EncodeBase64(wire.data(), wire.size());
  // Held from reading to rewriting: otherwise two first connections could each write back a list
  // without the other's line.
  std::lock_guard lock(knownHostsMutex());
  std::string path = homePaths().Resolve(kSshKnownHostsFile);
  std::string content = readWhole(path);
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string host, keyType, key;
    // The first complete line for the address decides. A stored key of another type counts as a
    // mismatch too, so a server that moves from RSA to Ed25519 is refused while its old line is
    // there.
    if (!(fields >> host >> keyType >> key) || host != address) continue;
    if (keyType == type && key == encoded) return Error();
    return hostKeyMismatch(type, wire);
  }
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += address + " " + type + " " + encoded + "\n";
  // A key that cannot be stored fails the check, so a new key is not accepted without being
  // remembered.
  if (Error e = writeReplacing(path, content)) return errorf("remember host key: {}", e);
  return Error();
}

// "[host]:port", as OpenSSH writes a host with a port.
std::string knownHostsAddress(const std::string& server, int port) {
  return "[" + server + "]:" + std::to_string(port);
}

std::string drawClientVersion() {
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  // An even draw between 7 and 8 comes first, then the minor number: 0 to 9 for 7, 0 to 8 for 8.
  // Each 7.x thus comes up once in 20 draws on average and each 8.x once in 18.
  if (randombytes_uniform(2) == 0) return "SSH-2.0-OpenSSH_7." + std::to_string(randombytes_uniform(10));
  return "SSH-2.0-OpenSSH_8." + std::to_string(randombytes_uniform(9));
}

// A private-key option holds the key itself when it has a PEM marker.
bool holdsKey(const std::string& text) { return text.find("PRIVATE KEY") != std::string::npos; }

}  // namespace

std::vector<std::string> SshClientVersions() {
  std::vector<std::string> out;
  // These ranges must follow drawClientVersion: 10 versions of 7 and 9 of 8 make 19.
  for (int i = 0; i <= 9; ++i) out.push_back("SSH-2.0-OpenSSH_7." + std::to_string(i));
  for (int i = 0; i <= 8; ++i) out.push_back("SSH-2.0-OpenSSH_8." + std::to_string(i));
  return out;
}

Ssh::Ssh(BaseOption base, SshOption option, std::shared_ptr<const ssh::ClientConfig> config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)),
      handshakeTimeout_(kSshHandshakeTimeout) {}

Ssh::~Ssh() {
  if (client_) (void)client_->Close();
}

const std::string& Ssh::ClientVersion() const { return config_->ClientVersion; }

awaitable<void> Ssh::watch(std::weak_ptr<Ssh> weak, std::shared_ptr<ssh::Client> client) {
  // The adapter is held only weakly during the wait, so a live connection does not keep it from
  // being destroyed.
  co_await client->Wait();
  (void)client->Close();
  if (auto self = weak.lock()) {
    std::lock_guard lock(self->clientMu_);
    // A newer client may already have taken this one's place and must not be cleared.
    if (self->client_ == client) self->client_.reset();
  }
}

awaitable<Result<std::shared_ptr<ssh::Client>>> Ssh::connect(ContextPtr ctx) {
  // mu_ stays locked through the dial and the handshake, so that dials arriving together wait and
  // then share one connection. clientMu_ guards only the pointer and is never held across a
  // co_await.
  auto guard = co_await mu_.Lock();
  {
    std::lock_guard lock(clientMu_);
    if (client_ && !client_->Closed()) co_return client_;
  }
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return c.error();
  auto config = config_;
  ProtocolHandshake<ssh::ClientPtr> step = [config](StreamConnPtr stream) {
    return ssh::NewClient(std::move(stream), config);
  };
  auto client = co_await handshakeUnderDeadline(std::move(ctx), *c, nullptr, handshakeTimeout_, addr, std::move(step));
  if (!client.ok()) {
    (void)(*c)->Close();
    co_return client.error();
  }
  {
    std::lock_guard lock(clientMu_);
    client_ = *client;
  }
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  Spawn(watch(self, *client), "ssh watch");
  co_return *client;
}

awaitable<Result<ConnPtr>> Ssh::DialContext(ContextPtr ctx, const Metadata& metadata) {
  // A known host name is sent as it is and resolved on the server's side; the IP is used only
  // without one.
  std::string host = metadata.Host.empty() ? metadata.DstIP.Unmap().String() : metadata.Host;
  // A connection that ended before its end was noticed fails the channel:
  // the dial then makes a new connection once.
  for (int attempt = 0;; ++attempt) {
    auto client = co_await connect(ctx);
    if (!client.ok()) co_return client.error();
    auto ch = co_await (*client)->DialTCP(ctx, host, metadata.DstPort);
    if (ch.ok()) co_return NewConn(std::move(*ch), *this);
    // A second try needs a closed client and a live context. A channel refused on an open
    // connection returns its error at once, as does a failure of the second attempt.
    if (attempt > 0 || !(*client)->Closed() || ctx->Done()) co_return ch.error();
    std::lock_guard lock(clientMu_);
    // Another dial may have connected in the meantime; its client must stay.
    if (client_ == *client) client_.reset();
  }
}

::krav::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Ssh::Close() {
  std::shared_ptr<ssh::Client> client;
  {
    std::lock_guard lock(clientMu_);
    client = client_;
  }
  if (client) return client->Close();
  return Error();
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option, std::string providerName) {
  auto config = std::make_shared<ssh::ClientConfig>();
  config->User = option.UserName;
  config->HostKeyAlgorithms = option.HostKeyAlgorithms;

  if (!option.PrivateKey.empty()) {
    std::string key = option.PrivateKey;
    if (!holdsKey(key)) {
      std::string path = homePaths().Resolve(key);
      if (!homePaths().IsSafePath(path)) return homePaths().ErrNotSafePath(path);
      std::ifstream in(path, std::ios::binary);
      if (!in) return errorf("open {}: {}", path, std::strerror(errno));
      std::ostringstream s;
      s << in.rdbuf();
      key = s.str();
    }
    auto loaded = ssh::LoadPrivateKey(key, option.PrivateKeyPassphrase);
    if (!loaded.ok()) return loaded.error();
    config->Key = std::move(*loaded);
  }
  if (!option.Password.empty()) config->Password = option.Password;

  if (!option.HostKey.empty()) {
    std::vector<std::vector<uint8_t>> pinned;
    for (const auto& entry : option.HostKey) {
      auto wire = ssh::ParseAuthorizedKey(entry);
      // Entries are parsed at creation, so that a malformed one fails here and not at the first
      // dial.
      if (!wire.ok()) return errorf("parse host key :{}", entry);
      pinned.push_back(std::move(*wire));
    }
    config->CheckHostKey = [pinned = std::move(pinned)](const std::string& type, std::span<const uint8_t> wire) {
      for (const auto& k : pinned)
        if (k.size() == wire.size() && std::equal(k.begin(), k.end(), wire.begin())) return Error();
      return hostKeyMismatch(type, wire);
    };
  } else {
    std::string address = knownHostsAddress(option.Server, option.Port);
    config->CheckHostKey = [address](const std::string& type, std::span<const uint8_t> wire) {
      return checkKnownHost(address, type, wire);
    };
  }
  // Drawn once per adapter, so that reconnects show the server the same version.
  config->ClientVersion = drawClientVersion();

  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Ssh,
                                     std::move(providerName), false, option.Basic);
  auto s = std::make_shared<Ssh>(std::move(base), option, std::move(config));
  s->SetDialer(option.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace krav::adapter::outbound
