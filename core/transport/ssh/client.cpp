#include "transport/ssh/client.hpp"

#include "common/buf/buffer.hpp"
#include "common/structure/text.hpp"
#include "net/socket/tcp_conn.hpp"
#include "transport/common/notifier.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::transport::ssh {

class PrivateKey {
 public:
  explicit PrivateKey(ssh_key k) : key(k) {}
  ~PrivateKey() { ssh_key_free(key); }
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ssh_key key;
};

namespace {

using net::socket::Dir;
using net::socket::TcpConn;
using transport::Notifier;

void initLibrary() {
  static const int rc = ssh_init();
  (void)rc;
}

// libssh asks through this for a passphrase it was not given: the answer is
// always no, never a prompt on a terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

std::string libError(ssh_session s) {
  const char* m = ssh_get_error(s);
  return m && *m ? m : "unknown error";
}

// libssh words a refused channel "Channel opening failure: channel N error
// (code) text"; the code is the server's reason.
Error rejected(const std::string& detail) {
  static constexpr const char* reasons[] = {"", "administratively prohibited", "connect failed",
                                            "unknown channel type", "resource shortage"};
  size_t at = detail.find("error (");
  if (at != std::string::npos) {
    unsigned code = 0;
    size_t i = at + 7;
    while (i < detail.size() && detail[i] >= '0' && detail[i] <= '9' && code < 1000) code = code * 10 + (detail[i++] - '0');
    if (i + 1 < detail.size() && detail[i] == ')' && code >= 1 && code <= 4)
      return errorf("ssh: rejected: {} ({})", reasons[code], detail.substr(i + 2));
  }
  return errorf("ssh: rejected: {}", detail);
}

Error sysError(const char* what) { return errorf("ssh: {}: {}", what, std::strerror(errno)); }

// Bytes per channel write handed to libssh at a time; it cuts them into
// packets of the channel's size and stops at the peer's window.
constexpr size_t kWriteChunk = 256 * 1024;
// Passes over the socket per wake-up before others get the strand.
constexpr int kPollPasses = 64;
// What our libssh asks of the socket per read: a shorter read drained it.
constexpr uint64_t kSocketRead = 256 * 1024;
// A bulk transfer reaches the session in bursts of a packet or two, and
// waking a reader on another thread for each costs more than the bytes.
// A reader that waits is woken at once for a burst with less than a full
// packet for it (an answer, a prompt), or with this much queued...
constexpr size_t kWakeBatch = 256 * 1024;
// ...and otherwise at the latest this long after the first burst it was
// not woken for.
constexpr auto kWakeDelay = std::chrono::microseconds(300);
// The session's own wake-ups likewise: after one that read this much, the
// next read comes this long later, however soon the socket is ready (the
// window is far larger than what arrives meanwhile).
constexpr uint64_t kBulkWake = 64 * 1024;
constexpr auto kReadDelay = std::chrono::microseconds(300);

// The bytes the server may have on their way to a channel or waiting in its
// inbox. We grant it again as the reader takes them, half a window at a
// time, as OpenSSH does; libssh grants nothing by itself (our patch).
constexpr size_t kWindow = 2 << 20;

// What arrived for a channel beyond what the reader took so far, in pooled
// blocks of one largest packet each. Filled on the session's strand, read
// on the reader's own under the lock: a read of bytes already here costs no
// hop between threads, and a reader's empty buffer is swapped for a filled
// block instead of copied into.
class Inbox {
 public:
  static constexpr size_t kChunk = 32 * 1024;

  size_t Queued() const { return queued_; }

  void Push(const uint8_t* p, size_t n) {
    queued_ += n;
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().FreeLen() == 0) chunks_.push_back(buf::Buffer::NewSize(kChunk));
      buf::Buffer& c = chunks_.back();
      size_t m = std::min(c.FreeLen(), n);
      std::memcpy(c.Extend(m).data(), p, m);
      p += m;
      n -= m;
    }
  }

  size_t Take(std::span<uint8_t> b) {
    size_t done = 0;
    while (done < b.size() && !chunks_.empty()) {
      buf::Buffer& c = chunks_.front();
      size_t m = std::min(c.Len(), b.size() - done);
      std::memcpy(b.data() + done, c.Bytes().data(), m);
      done += m;
      c.Advance(m);
      if (c.IsEmpty()) chunks_.pop_front();
    }
    queued_ -= done;
    return done;
  }

  // Hands over the front block in place of b when b is an empty pooled
  // buffer without headroom that has room for all of it; false otherwise.
  bool Swap(buf::Buffer& b) {
    if (chunks_.empty() || !b.IsManaged() || !b.IsEmpty() || b.Start() != 0 || b.References() != 0 ||
        b.FreeLen() < chunks_.front().Len())
      return false;
    queued_ -= chunks_.front().Len();
    b = std::move(chunks_.front());
    chunks_.pop_front();
    return true;
  }

 private:
  std::deque<buf::Buffer> chunks_;  // each read from its start
  size_t queued_ = 0;
};

// What libssh knows of one channel, kept apart from the stream so that a
// stream dropped on any thread can still be freed on the strand.
struct ChannelCore {
  ssh_channel ch = nullptr;  // null once freed (by us or with the session); strand only
  ssh_channel_callbacks_struct callbacks{};
  // Where the callbacks note the channel for a wake-up after the libssh
  // call, once for all the packets it handled: the session's list (strand).
  std::vector<ChannelCore*>* due = nullptr;
  bool noted = false;
  void note() {
    if (!std::exchange(noted, true)) due->push_back(this);
  }
  size_t fresh = 0;       // bytes of the current libssh call (strand)
  bool deferred = false;  // its waiting reader is woken by the session's timer (strand)

  // Shared with the reader, under mu.
  std::mutex mu;
  Inbox in;
  // Bytes taken by the reader since the window was last granted; the first
  // grant comes with the opening.
  size_t taken = 0;
  bool granting = false;  // a grant is on its way to the strand
  bool eof = false;       // the server's end of data, or its close
  Error gone;             // the channel was freed, the session ended, or the server overran the window
  bool waiting = false;   // a reader waits on ready
  AsyncSemaphore ready{0};

  // Wakes the reader, if one waits; called with mu held.
  void wakeLocked() {
    if (std::exchange(waiting, false)) ready.Release();
  }
  void fail(Error e) {
    std::lock_guard g(mu);
    if (!gone) gone = std::move(e);
    wakeLocked();
  }
};

// Takes all libssh has for the channel: the window bounds it. Bytes past
// the window are a server's fault; they end the channel, not the process.
int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* k = static_cast<ChannelCore*>(user);
  if (isStderr) return int(len);  // nothing a forwarded port sends
  std::lock_guard g(k->mu);
  if (k->gone) return int(len);
  if (k->in.Queued() + len > kWindow) {
    k->gone = Error::New("ssh: the server sent past the channel's window");
  } else {
    k->in.Push(static_cast<const uint8_t*>(data), len);
    k->fresh += len;
  }
  k->note();
  return int(len);
}

void onChannelEnd(ssh_session, ssh_channel, void* user) {
  auto* k = static_cast<ChannelCore*>(user);
  std::lock_guard g(k->mu);
  k->eof = true;
  k->note();
}

class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  Session(StreamConnPtr conn, std::shared_ptr<const ClientConfig> config, std::shared_ptr<TcpConn> tcp, Executor ex)
      : ex_(std::move(ex)), conn_(std::move(conn)), tcp_(std::move(tcp)), config_(std::move(config)),
        progress_(ex_), flushWake_(ex_) {}

  ~Session() override {
    if (waiter_) (void)waiter_->release();
    if (ev_) ssh_event_free(ev_);
    if (s_) ssh_free(s_);
    if (fd_ >= 0) ::close(fd_);
  }

  awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) override {
    auto op = openChannel(shared_from_this(), std::move(ctx), std::move(host), port);
    auto r = co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
    co_return r;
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

  // The descriptor libssh works on, and how its readiness is awaited.
  Status attach();
  static awaitable<Status> start(std::shared_ptr<Session> self);

  // Runs f, a libssh call, unless the stream was closed, and sends what it
  // left queued as far as the socket takes it; then wakes whoever its
  // reading and writing concern. The session's end is the error.
  template <class F>
  Error call(F&& f) {
    if (end_) return end_;
    uint64_t before = counter_.in_bytes;
    int flushed = SSH_OK;
    // libssh asks to hear of writability after every send, queued bytes or
    // not; a flush tells the two apart (at no cost when nothing is queued).
    auto run = [this, &f, &flushed] {
      f();
      if (s_ && (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0) flushed = ssh_blocking_flush(s_, 0);
    };
    Error err;
    if (tcp_)
      err = tcp_->TryNative(Dir::Read, [&run](int) { run(); });
    else
      run();
    wakeDue();
    if (err) {
      end(err);
      return end_;
    }
    outPending_ = flushed == SSH_AGAIN;
    if (counter_.in_bytes != before) progress_.Notify();
    if (outPending_) flushWake_.Notify();
    // A packet that fails its check (its MAC, its framing) leaves libssh in
    // an error state with the socket still open: that ends the session too.
    if ((started_ && (!ssh_is_connected(s_) || (ssh_get_status(s_) & SSH_CLOSED_ERROR) != 0)) ||
        flushed == SSH_ERROR)
      end(Error::New("ssh: connection lost: " + libError(s_)));
    return end_;
  }

  bool writePending() const { return outPending_; }

  // Wakes the readers of the channels that libssh's last call gave data,
  // or leaves a waiting reader of bulk data to the timer (kWakeBatch).
  void wakeDue() {
    for (ChannelCore* k : due_) {
      k->noted = false;
      std::lock_guard g(k->mu);
      bool hold = k->waiting && !k->eof && !k->gone && k->fresh >= Inbox::kChunk && k->in.Queued() < kWakeBatch;
      k->fresh = 0;
      if (hold) {
        if (!std::exchange(k->deferred, true)) deferred_.push_back(k);
        continue;
      }
      if (std::exchange(k->deferred, false)) std::erase(deferred_, k);
      k->wakeLocked();
    }
    due_.clear();
    if (!deferred_.empty() && !wakeTimerSet_) {
      wakeTimerSet_ = true;
      wakeTimer_.expires_after(kWakeDelay);
      wakeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        self->wakeTimerSet_ = false;
        self->wakeDeferred();
      });
    }
  }

  void wakeDeferred() {
    for (ChannelCore* k : deferred_) {
      k->deferred = false;
      std::lock_guard g(k->mu);
      k->wakeLocked();
    }
    deferred_.clear();
  }

  // Calls op until it stops answering again, waiting for the socket between
  // the calls (before the pump runs: the handshake).
  template <class Op>
  awaitable<Result<int>> drive(Op op, int again) {
    for (;;) {
      int rc = again;
      Error e = call([&] { rc = op(); });
      if (e) co_return e;
      if (rc != again) co_return rc;
      Error w = co_await waitReady(writePending() ? Dir::Write : Dir::Read);
      if (w) co_return w;
    }
  }

  awaitable<Error> waitReady(Dir d) {
    if (tcp_) {
      Error e = co_await tcp_->WaitReady(d);
      co_return e;
    }
    if (!waiter_ || end_) co_return end_ ? end_ : ErrClosed();
    auto kind = d == Dir::Read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    auto [ec] = co_await waiter_->async_wait(kind, asio::as_tuple(asio::use_awaitable));
    if (end_) co_return end_;
    if (ec && ec != asio::error::operation_aborted) co_return errorf("ssh: wait: {}", ec.message());
    co_return Error();
  }

  // The ending of the session: once, on the strand. No libssh call touches a
  // channel after it (libssh frees them with the connection).
  void end(Error err) {
    if (end_) return;
    end_ = err ? std::move(err) : ErrClosed();
    closed_.store(true);
    if (ev_) {
      ssh_event_remove_session(ev_, s_);
      ssh_event_free(ev_);
      ev_ = nullptr;
    }
    if (waiter_) {
      boost::system::error_code ec;
      waiter_->cancel(ec);
      (void)waiter_->release();
      waiter_.reset();
    }
    if (s_) {
      // libssh leaves a descriptor it was handed open, unless it closed it
      // itself on a socket error.
      socket_t fd = ssh_get_fd(s_);
      ssh_disconnect(s_);  // sends what it can
      if (fd != SSH_INVALID_SOCKET) ::close(fd);
    }
    for (auto& w : channels_)
      if (auto k = w.lock()) {
        k->ch = nullptr;
        k->fail(end_);
      }
    channels_.clear();
    due_.clear();  // their readers were woken just now
    for (ChannelCore* k : deferred_) k->deferred = false;
    deferred_.clear();
    wakeTimer_.cancel();
    readTimer_.cancel();
    if (peer_) {
      boost::system::error_code ec;
      peer_->close(ec);
    }
    (void)conn_->Close();
    progress_.Notify();
    flushWake_.Notify();
  }

  void freeChannel(const std::shared_ptr<ChannelCore>& k) {
    if (!k->ch) return;
    ssh_channel ch = std::exchange(k->ch, nullptr);
    k->fail(ErrClosed());
    if (std::exchange(k->deferred, false)) std::erase(deferred_, k.get());
    std::erase_if(channels_, [&k](const std::weak_ptr<ChannelCore>& w) { return w.expired() || w.lock() == k; });
    if (end_) return;
    (void)call([&] {
      ssh_remove_channel_callbacks(ch, &k->callbacks);
      if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
      // Freed now, or by libssh once the server's close arrives.
      ssh_channel_free(ch);
    });
  }

  // Lets the server fill the channel's window again: all the reader took
  // since the last grant.
  void grantWindow(const std::shared_ptr<ChannelCore>& k) {
    uint32_t window;
    {
      std::lock_guard g(k->mu);
      k->granting = false;
      if (k->gone || k->eof) return;
      k->taken = 0;
      window = uint32_t(kWindow - std::min(kWindow, k->in.Queued()));
    }
    if (!k->ch) return;
    ssh_channel ch = k->ch;
    int rc = SSH_OK;
    Error e = call([&rc, ch, window] { rc = ssh_channel_grant_window(ch, window); });
    if (!e && rc != SSH_OK) k->fail(Error::New("ssh: channel window: " + libError(s_)));
  }

  static awaitable<void> pump(std::shared_ptr<Session> self);
  static awaitable<void> flusher(std::shared_ptr<Session> self);
  static awaitable<void> bridgeIn(std::shared_ptr<Session> self);
  static awaitable<void> bridgeOut(std::shared_ptr<Session> self);
  static awaitable<void> waitEnd(std::shared_ptr<Session> self) {
    while (!self->end_) co_await self->progress_.Wait();
  }
  static awaitable<Result<StreamConnPtr>> openChannel(std::shared_ptr<Session> self, ContextPtr ctx,
                                                      std::string host, uint16_t port);
  static awaitable<void> finishOpen(std::shared_ptr<Session> self, std::shared_ptr<ChannelCore> k, std::string host,
                                    uint16_t port);
  awaitable<Status> authenticate();
  // One authentication method: whether it logged in; a refusal is noted in
  // lastFailure, a broken connection is the error.
  template <class Op>
  awaitable<Result<bool>> tryMethod(const char* name, Op op, std::vector<std::string>& attempted,
                                    std::string& lastFailure) {
    attempted.push_back(name);
    auto r = co_await drive(op, SSH_AUTH_AGAIN);
    if (!r.ok()) co_return r.error();
    if (*r == SSH_AUTH_ERROR) co_return Error::New("ssh: handshake failed: " + libError(s_));
    if (*r != SSH_AUTH_SUCCESS) lastFailure = fmt::format("{}: {}", name, libError(s_));
    co_return *r == SSH_AUTH_SUCCESS;
  }

  Executor ex_;
  StreamConnPtr conn_;
  std::shared_ptr<TcpConn> tcp_;  // the dialed socket, when the stream is one
  std::shared_ptr<const ClientConfig> config_;
  int fd_ = -1;  // libssh's descriptor until libssh has it
  // A stream that is no socket: libssh's end of the pair (watched, never
  // closed here) and ours.
  std::optional<asio::posix::stream_descriptor> waiter_, peer_;
  ssh_session s_ = nullptr;
  ssh_event ev_ = nullptr;
  ssh_counter_struct counter_{};  // bytes libssh moved on the socket
  bool started_ = false;
  bool outPending_ = false;  // queued bytes the socket did not take yet
  // Input was taken or output sent: openers and writers look again.
  Notifier progress_;
  Notifier flushWake_;
  Error end_;
  std::atomic<bool> closed_{false};
  std::vector<std::weak_ptr<ChannelCore>> channels_;
  std::vector<ChannelCore*> due_;  // noted by the callbacks during a call
  std::vector<ChannelCore*> deferred_;  // readers the timer wakes
  asio::steady_timer wakeTimer_{ex_};
  asio::steady_timer readTimer_{ex_};  // the pump's pause after a bulk wake-up
  bool wakeTimerSet_ = false;
};

// One "direct-tcpip" channel as a stream. Every libssh call happens on the
// session's strand; Close may come from anywhere.
class Channel final : public StreamConn, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Session> s, std::shared_ptr<ChannelCore> k) : s_(std::move(s)), k_(std::move(k)) {}
  ~Channel() override {
    auto s = s_;
    auto k = k_;
    asio::post(s->ex_, [s, k] { s->freeChannel(k); });
  }

  // Straight from the inbox, on the reader's own strand.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override { return s_->conn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return s_->conn_->RemoteAddr(); }

  std::shared_ptr<Session> s_;
  std::shared_ptr<ChannelCore> k_;
  std::atomic<bool> closed_{false};
};

Status Session::attach() {
  if (tcp_) {
    // libssh owns a duplicate; the connection's own descriptor stays with
    // it, so closing the connection is still seen here (the next call fails).
    int dup = -1;
    Error e = tcp_->TryNative(Dir::Read, [&dup](int fd) { dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (e) return e;
    if (dup < 0) return sysError("dup");
    fd_ = dup;
    return Status();
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return sysError("socketpair");
  fd_ = pair[0];
  waiter_.emplace(ex_, pair[0]);
  peer_.emplace(ex_, pair[1]);
  return Status();
}

awaitable<void> Session::bridgeIn(std::shared_ptr<Session> self) {
  std::vector<uint8_t> b(64 * 1024);
  while (!self->end_) {
    auto n = co_await self->conn_->Read(b);
    if (!n.ok() || self->end_) break;
    auto [ec, w] = co_await asio::async_write(*self->peer_, asio::buffer(b.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  if (!self->end_ && self->peer_) {
    boost::system::error_code ec;
    self->peer_->close(ec);
  }
}

awaitable<void> Session::bridgeOut(std::shared_ptr<Session> self) {
  std::vector<uint8_t> b(64 * 1024);
  while (!self->end_) {
    auto [ec, n] = co_await self->peer_->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec || self->end_) break;
    auto w = co_await self->conn_->Write(std::span<const uint8_t>(b.data(), n));
    if (!w.ok()) break;
  }
  if (!self->end_) (void)self->conn_->Close();
}

awaitable<void> Session::pump(std::shared_ptr<Session> self) {
  bool bulk = false;
  while (!self->end_) {
    if (bulk) {
      self->readTimer_.expires_after(kReadDelay);
      auto [ec] = co_await self->readTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      if (self->end_) break;
    } else {
      Error w = co_await self->waitReady(Dir::Read);
      if (w) {
        self->end(w);
        break;
      }
    }
    const uint64_t start = self->counter_.in_bytes;
    for (int i = 0; i < kPollPasses && !self->end_; ++i) {
      uint64_t before = self->counter_.in_bytes;
      int rc = SSH_OK;
      ssh_event ev = self->ev_;
      if (self->call([&rc, ev] { rc = ssh_event_dopoll(ev, 0); })) break;
      if (rc == SSH_ERROR) {
        self->end(Error::New("ssh: connection lost: " + libError(self->s_)));
        break;
      }
      if (self->counter_.in_bytes - before < kSocketRead) break;
    }
    bulk = self->counter_.in_bytes - start >= kBulkWake;
  }
}

awaitable<void> Session::flusher(std::shared_ptr<Session> self) {
  while (!self->end_) {
    if (!self->writePending()) {
      co_await self->flushWake_.Wait();
      continue;
    }
    Error w = co_await self->waitReady(Dir::Write);
    if (w) {
      self->end(w);
      break;
    }
    ssh_session s = self->s_;
    if (self->call([s] { (void)ssh_blocking_flush(s, 0); })) break;
    if (!self->outPending_) self->progress_.Notify();
  }
}

awaitable<Status> Session::start(std::shared_ptr<Session> self) {
  initLibrary();
  auto st = self->attach();
  if (!st.ok()) co_return st;
  if (!self->tcp_) {
    SpawnOn(self->ex_, bridgeIn(self), "ssh bridge in");
    SpawnOn(self->ex_, bridgeOut(self), "ssh bridge out");
  }
  ssh_session s = self->s_ = ssh_new();
  if (!s) co_return Error::New("ssh: cannot make a session");
  const ClientConfig& cfg = *self->config_;
  // Nothing of the user's own OpenSSH setup applies: no config files, no
  // known-hosts files (the adapter checks host keys itself).
  int no = 0, quiet = SSH_LOG_NOLOG;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  if (constexpr std::string_view prefix = "SSH-2.0-"; cfg.ClientVersion.starts_with(prefix)) {
    const std::string software = cfg.ClientVersion.substr(prefix.size());
    if (ssh_options_set(s, SSH_OPTIONS_CLIENT_BANNER, software.c_str()) != SSH_OK)
      co_return Error::New("ssh: client version: " + libError(s));
  }
  if (!cfg.HostKeyAlgorithms.empty()) {
    std::string list;
    for (const auto& a : cfg.HostKeyAlgorithms) list += (list.empty() ? "" : ",") + a;
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK)
      co_return Error::New("ssh: host-key-algorithms: " + libError(s));
  }
  ssh_options_set(s, SSH_OPTIONS_FD, &self->fd_);
  self->fd_ = -1;  // libssh's from now on
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &self->counter_, nullptr);

  auto connect = [s] { return ssh_connect(s); };
  auto hs = co_await self->drive(connect, SSH_AGAIN);
  if (!hs.ok()) co_return wrapf(hs.error(), "ssh: handshake failed: {}", hs.error());
  if (*hs != SSH_OK) co_return Error::New("ssh: handshake failed: " + libError(s));

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) co_return Error::New("ssh: handshake failed: no host key");
  char* b64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (exported != SSH_OK || !b64) co_return Error::New("ssh: handshake failed: unreadable host key");
  auto wire = structure::text::DecodeBase64(b64);
  ssh_string_free_char(b64);
  if (!wire.ok()) co_return Error::New("ssh: handshake failed: unreadable host key");
  if (cfg.CheckHostKey)
    if (Error e = cfg.CheckHostKey(KeyType(*wire), *wire)) co_return e;

  auto auth = co_await self->authenticate();
  if (!auth.ok()) co_return auth;

  self->ev_ = ssh_event_new();
  if (!self->ev_ || ssh_event_add_session(self->ev_, s) != SSH_OK) co_return Error::New("ssh: cannot watch the session");
  self->started_ = true;
  SpawnOn(self->ex_, pump(self), "ssh pump");
  SpawnOn(self->ex_, flusher(self), "ssh flush");
  co_return Status();
}

std::string methodNames(int methods) {
  std::string out;
  const std::pair<int, const char*> names[] = {{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                                               {SSH_AUTH_METHOD_PASSWORD, "password"},
                                               {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                                               {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                                               {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
  for (const auto& [bit, name] : names)
    if (methods & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out.empty() ? "none" : out;
}

awaitable<Status> Session::authenticate() {
  ssh_session s = s_;
  const ClientConfig& cfg = *config_;
  auto none = [s] { return ssh_userauth_none(s, nullptr); };
  auto r = co_await drive(none, SSH_AUTH_AGAIN);
  if (!r.ok()) co_return r.error();
  if (*r == SSH_AUTH_SUCCESS) co_return Status();
  if (*r == SSH_AUTH_ERROR) co_return Error::New("ssh: handshake failed: " + libError(s));
  const int methods = ssh_userauth_list(s, nullptr);

  std::vector<std::string> attempted = {"none"};
  std::string lastFailure;
  bool done = false;
  if (cfg.Key) {
    ssh_key k = cfg.Key->key;
    auto pub = [s, k] { return ssh_userauth_publickey(s, nullptr, k); };
    auto ok = co_await tryMethod("publickey", pub, attempted, lastFailure);
    if (!ok.ok()) co_return ok.error();
    done = *ok;
  }
  if (!done && cfg.Password) {
    const char* pw = cfg.Password->c_str();
    auto pass = [s, pw] { return ssh_userauth_password(s, nullptr, pw); };
    auto ok = co_await tryMethod("password", pass, attempted, lastFailure);
    if (!ok.ok()) co_return ok.error();
    done = *ok;
  }
  if (done) co_return Status();
  std::string tried;
  for (const auto& m : attempted) tried += (tried.empty() ? "" : " ") + m;
  co_return errorf("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no supported "
                   "methods remain (server offers {}){}",
                   tried, methodNames(methods), lastFailure.empty() ? "" : "; " + lastFailure);
}

awaitable<Result<StreamConnPtr>> Session::openChannel(std::shared_ptr<Session> self, ContextPtr ctx, std::string host,
                                                      uint16_t port) {
  if (self->end_) co_return self->end_;
  auto k = std::make_shared<ChannelCore>();
  ssh_channel ch = ssh_channel_new(self->s_);
  if (!ch) co_return Error::New("ssh: cannot make a channel: " + libError(self->s_));
  k->ch = ch;
  k->callbacks.userdata = k.get();
  k->due = &self->due_;
  k->callbacks.channel_data_function = &onChannelData;
  k->callbacks.channel_eof_function = &onChannelEnd;
  k->callbacks.channel_close_function = &onChannelEnd;
  ssh_callbacks_init(&k->callbacks);
  ssh_set_channel_callbacks(ch, &k->callbacks);
  ssh_channel_set_manual_window(ch);
  self->channels_.push_back(k);

  std::weak_ptr<Session> weak = self;
  Executor ex = self->ex_;
  auto id = ctx->OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->progress_.Notify();
    });
  });
  Result<StreamConnPtr> out{ErrNoResult()};
  const char* h = host.c_str();
  for (;;) {
    int rc = SSH_AGAIN;
    Error e = self->call([&rc, ch, h, port] { rc = ssh_channel_open_forward(ch, h, port, "127.0.0.1", 0); });
    if (e) {
      out = e;
      break;
    }
    if (rc == SSH_OK) {
      self->grantWindow(k);  // from the small one of the opening to ours
      out = StreamConnPtr(std::make_shared<Channel>(self, k));
      break;
    }
    if (rc == SSH_ERROR) {
      out = rejected(libError(self->s_));
      self->freeChannel(k);
      break;
    }
    if (ctx->Done()) {
      out = ctx->Err();
      // The opening runs to its end, so that libssh's state is never left
      // half way; the channel is then closed.
      SpawnOn(self->ex_, finishOpen(self, k, host, port), "ssh channel open");
      break;
    }
    co_await self->progress_.Wait();
  }
  ctx->RemoveCallback(id);
  co_return out;
}

awaitable<void> Session::finishOpen(std::shared_ptr<Session> self, std::shared_ptr<ChannelCore> k, std::string host,
                                    uint16_t port) {
  const char* h = host.c_str();
  while (!self->end_ && k->ch) {
    int rc = SSH_AGAIN;
    ssh_channel ch = k->ch;
    if (self->call([&rc, ch, h, port] { rc = ssh_channel_open_forward(ch, h, port, "127.0.0.1", 0); })) break;
    if (rc != SSH_AGAIN) break;
    co_await self->progress_.Wait();
  }
  self->freeChannel(k);
}

// ---- Channel ----

// One read of the inbox: into b, or by handing over the front block in
// place of swap; waits while it is empty, until the end or a failure.
awaitable<Result<size_t>> channelRead(Channel& c, std::span<uint8_t> b, buf::Buffer* swap) {
  ChannelCore& k = *c.k_;
  for (;;) {
    if (c.closed_.load()) co_return ErrClosed();
    size_t n = 0;
    bool grant = false;
    Error err;
    {
      std::lock_guard g(k.mu);
      if (k.in.Queued() > 0) {
        if (swap) {
          size_t before = k.in.Queued();
          if (!k.in.Swap(*swap)) swap->Extend(k.in.Take(swap->FreeBytes()));
          n = before - k.in.Queued();
        } else {
          n = k.in.Take(b);
        }
        k.taken += n;
        grant = k.taken >= kWindow / 2 && !k.granting && !k.gone && !k.eof;
        if (grant) k.granting = true;
      } else if (k.gone) {
        err = k.gone;
      } else if (k.eof) {
        err = ErrEof();
      }
      k.waiting = n == 0 && !err;
    }
    if (grant) {
      auto s = c.s_;
      auto kp = c.k_;
      asio::post(s->ex_, [s, kp] { s->grantWindow(kp); });
    }
    if (n > 0) co_return n;
    if (err) co_return err;
    Status st = co_await k.ready.Acquire();
    if (!st.ok()) {
      std::lock_guard g(k.mu);
      k.waiting = false;
      co_return st.error();
    }
  }
}

awaitable<Result<size_t>> Channel::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  co_return co_await channelRead(*this, b, nullptr);
}

awaitable<Status> Channel::ReadBuffer(buf::Buffer& b) {
  if (b.FreeLen() == 0) co_return errorf("read buffer: no free space");
  auto n = co_await channelRead(*this, {}, &b);
  if (!n.ok()) co_return n.error();
  co_return Status();
}

awaitable<Result<size_t>> channelWrite(std::shared_ptr<Channel> c, std::span<const uint8_t> b) {
  Session& s = *c->s_;
  ChannelCore& k = *c->k_;
  size_t done = 0;
  while (done < b.size()) {
    if (c->closed_.load() || !k.ch) co_return s.end_ && !c->closed_.load() ? s.end_ : ErrClosed();
    if (s.writePending()) {
      co_await s.progress_.Wait();
      continue;
    }
    int n = 0;
    ssh_channel ch = k.ch;
    const uint8_t* at = b.data() + done;
    auto len = uint32_t(std::min(b.size() - done, kWriteChunk));
    Error e = s.call([&n, ch, at, len] {
      n = ssh_channel_write(ch, at, len);
      if (n == SSH_AGAIN) n = 0;
    });
    if (e) co_return e;
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0) co_return Error::New("ssh: channel write: " + libError(s.s_));
    co_await s.progress_.Wait();  // the peer's window is shut until it adjusts
  }
  co_return done;
}

awaitable<void> channelEof(std::shared_ptr<Channel> c) {
  Session& s = *c->s_;
  ssh_channel ch = c->k_->ch;
  if (c->closed_.load() || !ch) co_return;
  (void)s.call([ch] { ssh_channel_send_eof(ch); });
}

awaitable<Result<size_t>> Channel::Write(std::span<const uint8_t> b) {
  auto op = channelWrite(shared_from_this(), b);
  auto r = co_await asio::co_spawn(s_->ex_, std::move(op), asio::use_awaitable);
  co_return r;
}

Error Channel::CloseWrite() {
  // Half close goes out in the background: the caller does not wait for it.
  asio::co_spawn(s_->ex_, channelEof(shared_from_this()), asio::detached);
  return Error();
}

Error Channel::Close() {
  if (closed_.exchange(true)) return Error();
  auto s = s_;
  auto k = k_;
  asio::post(s->ex_, [s, k] { s->freeChannel(k); });
  return Error();
}

awaitable<Result<ClientPtr>> startOnStrand(std::shared_ptr<Session> s) {
  auto st = co_await Session::start(s);
  if (!st.ok()) {
    s->end(st.error());
    co_return st.error();
  }
  co_return ClientPtr(s);
}

}  // namespace

awaitable<Result<ClientPtr>> NewClient(StreamConnPtr conn, std::shared_ptr<const ClientConfig> config) {
  auto tcp = std::dynamic_pointer_cast<TcpConn>(conn);
  // The socket's own lane runs the session: its readiness completes there.
  Executor ex = tcp ? Executor(asio::make_strand(tcp->Context())) : runtime::NewStrand();
  auto s = std::make_shared<Session>(conn, std::move(config), std::move(tcp), ex);
  auto op = startOnStrand(s);
  auto r = co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
  if (!r.ok()) (void)conn->Close();
  co_return r;
}

Result<PrivateKeyPtr> LoadPrivateKey(std::string_view text, const std::string& passphrase) {
  auto armour = ReadPrivateKeyText(text);
  if (!armour.ok()) return armour.error();
  if (armour->Encrypted && passphrase.empty()) return Error::New("ssh: this private key is passphrase protected");
  initLibrary();
  // libssh wants the text to start at the armour.
  const std::string b64(text.substr(text.find("-----BEGIN ")));
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(b64.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                         &refusePassphrase, nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (armour->Encrypted) return Error::New("x509: decryption password incorrect");
    return armour->OpenSSH ? Error::New("ssh: malformed OpenSSH key") : Error::New("ssh: no key found");
  }
  return PrivateKeyPtr(std::make_shared<PrivateKey>(key));
}

}  // namespace krav::transport::ssh
