#include "transport/ssh/client.hpp"

#include "common/structure/text.hpp"
#include "transport/common/notifier.hpp"
#include "transport/common/write_queue.hpp"

#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace krav::transport::ssh {

namespace {

// Bytes read from the stream per read, and the unread input above which the
// reader pauses until libssh2 takes some.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kInHighWater = 1 << 20;
// Channel writes wait while this much is queued for the stream.
constexpr size_t kOutHighWater = 512 * 1024;
// libssh2 insists on a socket it can set non-blocking, but the callbacks do
// all the I/O: every session is given the same idle descriptor.
libssh2_socket_t placeholderSocket() {
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

void initLibrary() {
  static const int rc = libssh2_init(0);
  (void)rc;
}

using transport::Notifier;
using transport::WriteQueue;

uint32_t readU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One length-prefixed string of an SSH wire form, advancing at.
std::optional<std::string_view> readString(std::span<const uint8_t> b, size_t& at) {
  if (b.size() - at < 4) return std::nullopt;
  uint32_t n = readU32(b.data() + at);
  if (n > b.size() - at - 4) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(b.data() + at + 4), n);
  at += 4 + n;
  return s;
}

class Session;

// One "direct-tcpip" channel as a stream. Every libssh2 call happens on the
// session's strand; Close may come from anywhere.
class Channel final : public StreamConn, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Session> s, LIBSSH2_CHANNEL* ch) : s_(std::move(s)), ch_(ch) {}
  ~Channel() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;

  std::shared_ptr<Session> s_;
  LIBSSH2_CHANNEL* ch_;           // freed on the strand after closed_
  std::atomic<bool> closed_{false};
  bool freeing_ = false;          // strand only
};

class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  Session(StreamConnPtr conn, std::shared_ptr<const ClientConfig> config)
      : ex_(runtime::NewStrand()), conn_(std::move(conn)), config_(std::move(config)), out_(ex_),
        progress_(ex_), readerWake_(ex_) {
    initLibrary();
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  }

  ~Session() override {
    if (!s_) return;
    // The callbacks refuse all I/O now, so nothing can wait on the peer.
    end_ = end_ ? end_ : ErrClosed();
    for (int i = 0; i < 8 && libssh2_session_free(s_) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
  }

  awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) override {
    auto op = openChannel(shared_from_this(), std::move(ctx), std::move(host), port);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  awaitable<void> Wait() override {
    auto op = waitEnd(shared_from_this());
    co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  Error Close() override {
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->end(ErrClosed()); });
    return Error();
  }

  bool Closed() const override { return closed_.load(); }

  // The handshake, host-key check and authentication; on the strand.
  static awaitable<Status> start(std::shared_ptr<Session> self);

  // Calls op until libssh2 stops asking to be called again; waits for I/O
  // progress between the calls. Fails when the session ends or ctx does.
  template <class Op>
  awaitable<Result<long>> drive(const ContextPtr& ctx, Op op) {
    for (;;) {
      if (end_) co_return end_;
      if (ctx && ctx->Done()) co_return ctx->Err();
      long rc = op();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      co_await progress_.Wait();
    }
  }

  // The ending of the session: once, on the strand.
  void end(Error err) {
    if (end_) return;
    end_ = std::move(err);
    closed_.store(true);
    (void)conn_->Close();
    progress_.Notify();
    readerWake_.Notify();
    out_.Stop();
  }

  std::string lastError(std::string_view what) const {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(s_, &msg, &len, 0);
    return fmt::format("{}: {}", what, msg && len > 0 ? std::string(msg, size_t(len)) : "unknown error");
  }

  static ssize_t onSend(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    if (self->end_) return -EPIPE;
    self->out_.Push(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
    return ssize_t(length);
  }

  static ssize_t onRecv(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    size_t avail = self->in_.size() - self->inPos_;
    if (avail == 0) return self->end_ ? -ECONNRESET : -EAGAIN;
    size_t n = std::min(avail, length);
    std::memcpy(buffer, self->in_.data() + self->inPos_, n);
    self->inPos_ += n;
    if (avail - n < kInHighWater) self->readerWake_.Notify();
    return ssize_t(n);
  }

  static awaitable<void> readLoop(std::shared_ptr<Session> self);
  static awaitable<void> writeLoop(std::shared_ptr<Session> self);
  static awaitable<void> waitEnd(std::shared_ptr<Session> self) {
    while (!self->end_) co_await self->progress_.Wait();
  }
  static awaitable<Result<StreamConnPtr>> openChannel(std::shared_ptr<Session> self, ContextPtr ctx,
                                                      std::string host, uint16_t port);
  static awaitable<void> runOpen(std::shared_ptr<Session> self, std::shared_ptr<struct OpenState> st,
                                 std::string host, uint16_t port);
  static awaitable<void> freeChannel(std::shared_ptr<Session> self, LIBSSH2_CHANNEL* ch);

  Executor ex_;
  StreamConnPtr conn_;
  std::shared_ptr<const ClientConfig> config_;
  LIBSSH2_SESSION* s_ = nullptr;
  // Input libssh2 has not taken yet, from inPos_ on; output for the writer.
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  WriteQueue out_;
  Notifier progress_, readerWake_;
  Error end_;
  std::atomic<bool> closed_{false};
  // libssh2 keeps one channel opening per session: openings take turns.
  bool opening_ = false;
};

// One channel opening; it runs to its end even when its dial gave up, so
// that libssh2's state is never left half way (the channel is then freed).
struct OpenState {
  bool done = false;
  bool abandoned = false;
  LIBSSH2_CHANNEL* ch = nullptr;
  Error err;
};

awaitable<void> Session::readLoop(std::shared_ptr<Session> self) {
  std::vector<uint8_t> b(kReadChunk);
  for (;;) {
    while (!self->end_ && self->in_.size() - self->inPos_ >= kInHighWater) co_await self->readerWake_.Wait();
    if (self->end_) break;
    auto n = co_await self->conn_->Read(b);
    if (!n.ok()) {
      self->end(n.error());
      break;
    }
    if (self->inPos_ == self->in_.size()) {
      self->in_.clear();
      self->inPos_ = 0;
    } else if (self->inPos_ >= kReadChunk) {
      self->in_.erase(self->in_.begin(), self->in_.begin() + std::ptrdiff_t(self->inPos_));
      self->inPos_ = 0;
    }
    self->in_.insert(self->in_.end(), b.begin(), b.begin() + std::ptrdiff_t(*n));
    self->progress_.Notify();
  }
}

awaitable<void> Session::writeLoop(std::shared_ptr<Session> self) {
  // Named first: g++ 12 destroys lambdas written inside co_await twice.
  std::function<void()> written = [self] { self->progress_.Notify(); };
  std::function<void(Error)> failed = [self](Error e) { self->end(std::move(e)); };
  co_await self->out_.Run(*self->conn_, std::move(written), std::move(failed));
}

awaitable<Status> Session::start(std::shared_ptr<Session> self) {
  LIBSSH2_SESSION* s = self->s_;
  if (!s) co_return Error::New("ssh: cannot make a session");
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Session::onSend));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Session::onRecv));
  libssh2_session_set_blocking(s, 0);
  const ClientConfig& cfg = *self->config_;
  if (!cfg.ClientVersion.empty() && libssh2_session_banner_set(s, cfg.ClientVersion.c_str()) != 0)
    co_return Error::New(self->lastError("ssh: banner"));
  if (!cfg.HostKeyAlgorithms.empty()) {
    std::string list;
    for (const auto& a : cfg.HostKeyAlgorithms) list += (list.empty() ? "" : ",") + a;
    if (libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, list.c_str()) != 0)
      co_return Error::New(self->lastError("ssh: host-key-algorithms"));
  }
  SpawnOn(self->ex_, readLoop(self), "ssh read");
  SpawnOn(self->ex_, writeLoop(self), "ssh write");

  auto handshake = [s] { return long(libssh2_session_handshake(s, placeholderSocket())); };
  auto hs = co_await self->drive(nullptr, handshake);
  if (!hs.ok()) co_return wrapf(hs.error(), "ssh: handshake failed: {}", hs.error());
  if (*hs != 0) co_return Error::New(self->lastError("ssh: handshake failed"));

  size_t keyLen = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s, &keyLen, &keyType);
  if (!key) co_return Error::New("ssh: handshake failed: no host key");
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(key), keyLen);
  if (cfg.CheckHostKey)
    if (Error e = cfg.CheckHostKey(KeyType(wire), wire)) co_return e;

  const std::string& user = cfg.User;
  auto ulen = unsigned(user.size());
  std::string methods;
  auto list = [s, &user, ulen, &methods]() -> long {
    if (char* m = libssh2_userauth_list(s, user.c_str(), ulen)) {
      methods = m;
      return 0;
    }
    if (libssh2_userauth_authenticated(s)) return 0;
    return libssh2_session_last_errno(s);
  };
  auto listed = co_await self->drive(nullptr, list);
  if (!listed.ok()) co_return listed.error();
  if (*listed != 0) co_return Error::New(self->lastError("ssh: handshake failed"));

  std::vector<std::string> attempted = {"none"};
  std::string lastFailure;
  if (!libssh2_userauth_authenticated(s) && cfg.PrivateKey) {
    attempted.push_back("publickey");
    const std::string& pem = *cfg.PrivateKey;
    const char* pass = cfg.Passphrase.empty() ? nullptr : cfg.Passphrase.c_str();
    auto pub = [s, &user, ulen, &pem, pass] {
      return long(libssh2_userauth_publickey_frommemory(s, user.c_str(), ulen, nullptr, 0, pem.data(), pem.size(), pass));
    };
    auto r = co_await self->drive(nullptr, pub);
    if (!r.ok()) co_return r.error();
    if (*r != 0) lastFailure = self->lastError("publickey");
  }
  if (!libssh2_userauth_authenticated(s) && cfg.Password) {
    attempted.push_back("password");
    const std::string& pw = *cfg.Password;
    auto pass = [s, &user, ulen, &pw] {
      return long(libssh2_userauth_password_ex(s, user.c_str(), ulen, pw.c_str(), unsigned(pw.size()), nullptr));
    };
    auto r = co_await self->drive(nullptr, pass);
    if (!r.ok()) co_return r.error();
    if (*r != 0) lastFailure = self->lastError("password");
  }
  if (!libssh2_userauth_authenticated(s)) {
    std::string tried;
    for (const auto& m : attempted) tried += (tried.empty() ? "" : " ") + m;
    co_return errorf("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no supported "
                     "methods remain (server offers {}){}",
                     tried, methods.empty() ? "none" : methods, lastFailure.empty() ? "" : "; " + lastFailure);
  }
  co_return Status();
}

awaitable<void> Session::runOpen(std::shared_ptr<Session> self, std::shared_ptr<OpenState> st, std::string host,
                                 uint16_t port) {
  LIBSSH2_SESSION* s = self->s_;
  LIBSSH2_CHANNEL* ch = nullptr;
  auto open = [s, &host, port, &ch]() -> long {
    ch = libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "127.0.0.1", 0);
    if (ch) return 0;
    return libssh2_session_last_errno(s);
  };
  auto rc = co_await self->drive(nullptr, open);
  if (!rc.ok())
    st->err = rc.error();
  else if (!ch)
    st->err = Error::New(self->lastError(fmt::format("ssh: rejected: connect to {}:{}", host, port)));
  st->ch = ch;
  st->done = true;
  self->opening_ = false;
  if (st->abandoned && ch) SpawnOn(self->ex_, freeChannel(self, ch), "ssh channel free");
  self->progress_.Notify();
}

awaitable<Result<StreamConnPtr>> Session::openChannel(std::shared_ptr<Session> self, ContextPtr ctx, std::string host,
                                                      uint16_t port) {
  std::weak_ptr<Session> weak = self;
  Executor ex = self->ex_;
  auto id = ctx->OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->progress_.Notify();
    });
  });
  Result<StreamConnPtr> out{ErrNoResult()};
  for (;;) {
    if (self->end_) {
      out = self->end_;
      break;
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    if (!self->opening_) break;
    co_await self->progress_.Wait();
  }
  if (out.error() == ErrNoResult()) {
    self->opening_ = true;
    auto st = std::make_shared<OpenState>();
    SpawnOn(self->ex_, runOpen(self, st, host, port), "ssh channel open");
    while (!st->done && !ctx->Done()) co_await self->progress_.Wait();
    if (!st->done) {
      st->abandoned = true;
      out = ctx->Err();
    } else if (st->err) {
      out = st->err;
    } else {
      out = StreamConnPtr(std::make_shared<Channel>(self, st->ch));
    }
  }
  ctx->RemoveCallback(id);
  co_return out;
}

awaitable<void> Session::freeChannel(std::shared_ptr<Session> self, LIBSSH2_CHANNEL* ch) {
  auto op = [ch] { return long(libssh2_channel_free(ch)); };
  auto r = co_await self->drive(nullptr, op);
  // A session that ended frees what is left with itself.
  (void)r;
}

// ---- Channel ----

awaitable<Result<size_t>> channelRead(std::shared_ptr<Channel> c, std::span<uint8_t> b) {
  Session& s = *c->s_;
  if (b.empty()) co_return size_t(0);
  for (;;) {
    if (c->closed_.load()) co_return ErrClosed();
    if (s.end_) co_return s.end_;
    ssize_t n = libssh2_channel_read_ex(c->ch_, 0, reinterpret_cast<char*>(b.data()), b.size());
    if (n > 0) co_return size_t(n);
    if (n == 0 || libssh2_channel_eof(c->ch_)) {
      if (libssh2_channel_eof(c->ch_)) co_return ErrEof();
    } else if (n != LIBSSH2_ERROR_EAGAIN) {
      co_return Error::New(s.lastError("ssh: channel read"));
    }
    co_await s.progress_.Wait();
  }
}

awaitable<Result<size_t>> channelWrite(std::shared_ptr<Channel> c, std::span<const uint8_t> b) {
  Session& s = *c->s_;
  size_t done = 0;
  while (done < b.size()) {
    if (c->closed_.load()) co_return ErrClosed();
    if (s.end_) co_return s.end_;
    if (s.out_.Size() >= kOutHighWater) {
      co_await s.progress_.Wait();
      continue;
    }
    ssize_t n = libssh2_channel_write_ex(c->ch_, 0, reinterpret_cast<const char*>(b.data() + done), b.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n != LIBSSH2_ERROR_EAGAIN && n != 0) co_return Error::New(s.lastError("ssh: channel write"));
    co_await s.progress_.Wait();
  }
  co_return done;
}

awaitable<Status> channelEof(std::shared_ptr<Channel> c) {
  Session& s = *c->s_;
  if (c->closed_.load()) co_return ErrClosed();
  LIBSSH2_CHANNEL* ch = c->ch_;
  auto op = [ch] { return long(libssh2_channel_send_eof(ch)); };
  auto r = co_await s.drive(nullptr, op);
  if (!r.ok()) co_return r.error();
  if (*r != 0) co_return Error::New(s.lastError("ssh: channel eof"));
  co_return Status();
}

Channel::~Channel() {
  if (freeing_) return;
  auto s = s_;
  LIBSSH2_CHANNEL* ch = ch_;
  asio::post(s->ex_, [s, ch] { SpawnOn(s->ex_, Session::freeChannel(s, ch), "ssh channel free"); });
}

awaitable<Result<size_t>> Channel::Read(std::span<uint8_t> b) {
  auto op = channelRead(shared_from_this(), b);
  co_return co_await asio::co_spawn(s_->ex_, std::move(op), asio::use_awaitable);
}

awaitable<Result<size_t>> Channel::Write(std::span<const uint8_t> b) {
  auto op = channelWrite(shared_from_this(), b);
  co_return co_await asio::co_spawn(s_->ex_, std::move(op), asio::use_awaitable);
}

Error Channel::CloseWrite() {
  // Half close is sent in the background: the caller does not wait for it.
  auto self = shared_from_this();
  asio::co_spawn(s_->ex_, channelEof(self), asio::detached);
  return Error();
}

Error Channel::Close() {
  if (closed_.exchange(true)) return Error();
  auto self = shared_from_this();
  asio::post(s_->ex_, [self] {
    self->freeing_ = true;
    self->s_->progress_.Notify();
    SpawnOn(self->s_->ex_, Session::freeChannel(self->s_, self->ch_), "ssh channel free");
  });
  return Error();
}

AddrPtr Channel::LocalAddr() const { return s_->conn_->LocalAddr(); }
AddrPtr Channel::RemoteAddr() const { return s_->conn_->RemoteAddr(); }

awaitable<Result<ClientPtr>> startOnStrand(std::shared_ptr<Session> s) {
  auto st = co_await Session::start(s);
  if (!st.ok()) {
    s->end(st.error());
    co_return st.error();
  }
  co_return ClientPtr(s);
}

// The OpenSSH private key container: "openssh-key-v1\0", cipher, KDF, KDF
// options, one public key and the (maybe encrypted) private section.
Error checkOpenSSHKey(std::string_view text, const std::string& passphrase) {
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = text.find(begin), e = text.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    return Error::New("ssh: no key found");
  std::string body;
  for (char c : text.substr(b + begin.size(), e - b - begin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  auto raw = structure::text::DecodeBase64(body);
  if (!raw.ok()) return errorf("ssh: parse private key: {}", raw.error());
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  std::span<const uint8_t> blob(*raw);
  if (blob.size() < magic.size() || std::memcmp(blob.data(), magic.data(), magic.size()) != 0)
    return Error::New("ssh: invalid openssh private key format");
  size_t at = magic.size();
  auto cipher = readString(blob, at);
  auto kdf = readString(blob, at);
  auto kdfOptions = readString(blob, at);
  if (!cipher || !kdf || !kdfOptions || blob.size() - at < 4) return Error::New("ssh: malformed OpenSSH key");
  if (readU32(blob.data() + at) != 1) return Error::New("ssh: multi-key files are not supported");
  at += 4;
  if (!readString(blob, at) || !readString(blob, at)) return Error::New("ssh: malformed OpenSSH key");
  if (*cipher != "none" && passphrase.empty()) return Error::New("ssh: this private key is passphrase protected");
  if (*cipher == "none" && *kdf != "none") return Error::New("ssh: malformed OpenSSH key");
  return Error();
}

int passphraseCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (pass->empty() || int(pass->size()) > size) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return int(pass->size());
}

}  // namespace

awaitable<Result<ClientPtr>> NewClient(StreamConnPtr conn, std::shared_ptr<const ClientConfig> config) {
  auto s = std::make_shared<Session>(conn, std::move(config));
  auto op = startOnStrand(s);
  auto r = co_await asio::co_spawn(s->ex_, std::move(op), asio::use_awaitable);
  if (!r.ok()) (void)conn->Close();
  co_return r;
}

Error ParsePrivateKey(std::string_view text, const std::string& passphrase) {
  if (text.find("OPENSSH PRIVATE KEY") != std::string_view::npos) return checkOpenSSHKey(text, passphrase);
  bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return Error::New("ssh: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &passphraseCallback, const_cast<std::string*>(&passphrase));
  BIO_free(bio);
  if (key) {
    EVP_PKEY_free(key);
    return Error();
  }
  if (encrypted && passphrase.empty()) return Error::New("ssh: this private key is passphrase protected");
  if (encrypted) return Error::New("x509: decryption password incorrect");
  return Error::New("ssh: no key found");
}

Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return Error::New("ssh: no key found");
  auto wire = structure::text::DecodeBase64(fields[1]);
  if (!wire.ok()) return errorf("ssh: no key found: {}", wire.error());
  if (KeyType(*wire) != fields[0]) return Error::New("ssh: key type does not match its data");
  return std::move(*wire);
}

std::string KeyType(std::span<const uint8_t> wire) {
  size_t at = 0;
  auto name = readString(wire, at);
  return name ? std::string(*name) : std::string();
}

}  // namespace krav::transport::ssh
