/*
 * Runs the client end of an OpenVPN session: a control channel, TLS over it, an exchange of key
 * material, then sealed data packets. Control packets go from mux_ through dispatch to the KeyLink
 * of the key id in their first byte; data packets arrive through ReadIPPacket or the sink of
 * SetDeliver, and both use open. Handshake has to succeed after New before data can flow. Keys sit
 * in eight slots under keysMu_, which is not held across a co_await, and a renegotiation fills a
 * second slot while the old key goes on sending.
 */
#include "transport/openvpn/client.hpp"

#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace krav::transport::openvpn {

namespace tls = component::tls;

namespace {

// Used only when the caller's context brings no deadline of its own.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kRenegotiateTimeout = std::chrono::seconds(60);
// How often the loop looks for overdue packets. Which ones are due is decided by the channel's
// RetransmitDue.
constexpr auto kRetransmitTick = std::chrono::milliseconds(250);

std::string peerInfo(const ClientConfig& c) {
  // One NAME=value pair to a line, each closed by a newline. The LZO line appears only when the
  // config uses it, so the server is not told of a framing that open would not undo.
  return fmt::format("IV_VER=pardex-openvpn\nIV_PROTO=6\n{}IV_CIPHERS={}\n", c.LZO() ? "IV_LZO=1\n" : "", c.Cipher);
}

}  // namespace

// ---- the client ----

namespace {

// One key id's share of the control packets; closing it retires the key.
class KeyLink final : public PacketIO {
 public:
  explicit KeyLink(PacketMuxPtr mux) : mux_(std::move(mux)), q_(PacketMux::kControlQueue) {}
  Error Close() override {
    q_.Close();
    return Error();
  }
  AddrPtr LocalAddr() const override { return mux_->LocalAddr(); }
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override { return q_.Pop(std::move(ctx)); }
  AddrPtr RemoteAddr() const override { return mux_->RemoteAddr(); }
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> p) override {
    return mux_->WritePacket(std::move(ctx), p);
  }
  // Does not wait: dispatch serves all keys and must not stall on one that reads slowly.
  bool Offer(std::vector<uint8_t>& p) { return q_.TryPush(p); }

 private:
  PacketMuxPtr mux_;
  PacketQueue q_;
};

}  // namespace

// Everything that belongs to one key id, built up in the order of the fields: newKey sets link,
// channel and conn, then newTLS, exchangeKeys and DataChannel::New supply the rest. A null data
// means the key is still negotiating and cannot carry packets.
struct Client::Key {
  uint8_t id = 0;
  std::shared_ptr<KeyLink> link;
  ControlChannelPtr channel;
  std::shared_ptr<ControlConn> conn;
  std::shared_ptr<tls::TLSConn> tls;
  KeyMaterial material;
  DataChannelPtr data;
  // Plaintext read past the server's key record.
  std::vector<uint8_t> leftover;
};

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io,
                                            Executor strand) {
  if (!config) return errorf("nil openvpn client config");
  if (!io) return errorf("nil openvpn packet io");
  std::shared_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  // Any value other than "tcp" counts as UDP, an empty one included. The flag turns on the
  // retransmissions, which TCP makes needless.
  c->udp_ = c->config_->Proto != "tcp";
  c->session_ = std::make_shared<ControlSession>();
  if (!c->config_->TLSCryptKey.empty()) {
    auto t = TLSCrypt::New(c->config_->TLSCryptKey, true);
    if (!t) return t.error();
    c->session_->crypt = *t;
  }
  // This side's session id. It has to be random and set before the first packet, since
  // exchangeKeys feeds it into the derived keys.
  if (RAND_bytes(c->session_->local.data(), 8) != 1) return errorf("crypto/rand: random source failed");
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  c->strand_ = strand ? std::move(strand) : runtime::NewStrand();
  SpawnOn(c->strand_, c->mux_->Run(c->ctx_), "openvpn mux");
  {
    // Key 0 is in its slot before dispatch starts, so the first control packets find their queue.
    std::lock_guard l(c->keysMu_);
    c->newKey(0);
  }
  Spawn(c->dispatch(c->ctx_), "openvpn control dispatch");
  c->lastSendNano_ = c->lastReceiveNano_ = MonoNanos();
  return c;
}

Client::~Client() { (void)Close(); }

// The caller holds keysMu_. Taking the lock here would deadlock startRenegotiation, which has to
// test the slot and fill it in one step.
std::shared_ptr<Client::Key> Client::newKey(uint8_t id) {
  auto k = std::make_shared<Key>();
  k->id = id;
  k->link = std::make_shared<KeyLink>(mux_);
  k->channel = std::make_shared<ControlChannel>(k->link, session_, id);
  k->conn = std::make_shared<ControlConn>(k->channel);
  keys_[id & 7] = k;
  return k;
}

std::shared_ptr<Client::Key> Client::keyByID(uint8_t id) const {
  std::lock_guard l(keysMu_);
  return keys_[id & 7];
}

uint8_t Client::SendKeyID() const {
  std::lock_guard l(keysMu_);
  return sendKey_;
}

void Client::warn(const std::string& line) const {
  if (warn_) warn_(line);
}

void Client::retire(uint8_t id) {
  std::shared_ptr<Key> k;
  {
    std::lock_guard l(keysMu_);
    // Moving the pointer out empties the slot under the lock, so the id can be used again and a
    // second call finds nothing. The closing happens after the lock is released, on this copy.
    k = std::move(keys_[id & 7]);
  }
  if (!k) return;
  (void)k->link->Close();
  if (k->tls) (void)k->tls->Close();
}

Error Client::Close() {
  // The exchange lets one caller through, so the destructor, a failed renegotiation and the
  // server's own ending may all call this.
  if (closed_.exchange(true)) return Error();
  if (cancel_) cancel_(Error());
  std::array<std::shared_ptr<Key>, 8> keys;
  {
    std::lock_guard l(keysMu_);
    // The slots are copied, not emptied, so the links are closed without holding the lock.
    keys = keys_;
  }
  for (auto& k : keys) {
    if (!k) continue;
    (void)k->link->Close();
    if (k->tls) (void)k->tls->Close();
  }
  if (mux_) (void)mux_->Close();
  return Error();
}

awaitable<void> Client::dispatch(ContextPtr ctx) {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await mux_->ReadPacket(ctx);
    if (!p) break;
    if (p->empty()) continue;
    const uint8_t keyID = (*p)[0] & 7;
    // The first byte holds the opcode in its upper five bits and the key id in its lower three:
    // 0x1A is opcode 3 on key 2.
    const uint8_t op = (*p)[0] >> 3;
    auto k = keyByID(keyID);
    // A soft reset on an unused id is the server asking for a new key. startRenegotiation may
    // refuse, and then the second lookup is null again and the packet is dropped. Otherwise the
    // reset itself goes into the new queue, where renegotiate waits for it.
    if (!k && op == static_cast<uint8_t>(Opcode::ControlSoftResetV1)) {
      startRenegotiation(keyID, false);
      k = keyByID(keyID);
    }
    // A key's full queue drops: its channel gets the packet again.
    if (k) (void)k->link->Offer(*p);
  }
  // The link is gone: every key's reader ends.
  std::array<std::shared_ptr<Key>, 8> keys;
  {
    std::lock_guard l(keysMu_);
    keys = keys_;
  }
  for (auto& k : keys)
    if (k) (void)k->link->Close();
}

awaitable<void> Client::retransmitLoop(ContextPtr ctx) {
  auto self = shared_from_this();
  while (!ctx->Done()) {
    co_await Sleep(kRetransmitTick);
    std::array<std::shared_ptr<Key>, 8> keys;
    {
      std::lock_guard l(keysMu_);
      // Works on a copy because the lock cannot be held while RetransmitDue is awaited. The shared
      // pointers keep a key valid even if it is retired meanwhile.
      keys = keys_;
    }
    const TimePoint now = Clock::now();
    for (auto& k : keys)
      if (k && k->channel->Pending() > 0) (void)co_await k->channel->RetransmitDue(ctx, now);
  }
}

awaitable<Status> Client::waitServerReset(ContextPtr ctx) {
  auto key = keyByID(0);
  int retransmits = 0;
  for (;;) {
    ContextPtr readCtx = ctx;
    CancelFunc cancel;
    // Over UDP each read lasts at most a second, after which the reset is sent again. Over TCP the
    // caller's context is the only limit.
    if (udp_) std::tie(readCtx, cancel) = Context::WithTimeout(ctx, std::chrono::seconds(1));
    auto p = co_await key->channel->Read(readCtx);
    // Taken before cancel, which would itself mark readCtx as done. The second half tells our
    // one-second limit from the caller's own deadline, which has to end the wait.
    const bool readTimedOut = readCtx->Done() && !ctx->Done();
    if (cancel) cancel(Error());
    if (!p) {
      if (udp_ && readTimedOut && p.error().Timeout()) {
        if (Status s = co_await key->channel->RetransmitPending(ctx); !s.ok())
          co_return wrapf(s.error(), "retransmit hard reset: {}", s.error());
        ++retransmits;
        continue;
      }
      co_return wrapf(p.error(), "read hard reset response after {} retransmits: {}", retransmits, p.error());
    }
    if (p->Op == Opcode::ControlHardResetServerV1)
      co_return errorf("openvpn server replied with unsupported key method 1 reset");
    if (p->Op == Opcode::ControlHardResetServerV2) co_return co_await key->channel->SendAck(ctx);
  }
}

Result<std::shared_ptr<tls::TLSConn>> Client::newTLS(const std::shared_ptr<Key>& key) {
  auto pool = std::make_shared<tls::CertPool>();
  if (!pool->AppendCertsFromPEM(config_->CA)) return errorf("parse openvpn ca certificate");
  auto cfg = std::make_shared<tls::Config>();
  // The server is known by its CA alone: no name is sent or checked.
  cfg->InsecureSkipVerify = true;
  // With the built-in check switched off above, this callback is where the chain is verified. The
  // first certificate is the server's own and the rest serve only as intermediates, so a root sent
  // by the server gains no standing.
  cfg->VerifyPeerCertificate = [pool](const std::vector<std::string>& raw) -> Status {
    if (raw.empty()) return errorf("openvpn server did not provide certificate");
    std::vector<tls::X509Certificate> certs;
    for (const auto& der : raw) {
      auto c = tls::X509Certificate::ParseDER(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
      if (!c) return c.error();
      certs.push_back(*c);
    }
    tls::VerifyOptions opts;
    opts.Roots = pool;
    opts.Intermediates.assign(certs.begin() + 1, certs.end());
    return tls::Verify(certs[0], opts);
  };
  // A client certificate is optional; it is used only when both it and its key contain more than
  // white space.
  if (!TrimSpace(config_->Cert).empty() && !TrimSpace(config_->Key).empty()) {
    auto pair = tls::X509KeyPair(config_->Cert, config_->Key);
    if (!pair) return wrapf(pair.error(), "parse client certificate/key: {}", pair.error());
    cfg->Certificates.push_back(std::move(*pair));
  }
  auto conn = tls::Client(key->conn, cfg);
  if (!conn) return conn.error();
  // One record per read: the key record never takes the push reply with it.
  (*conn)->ReadRecordAtATime();
  return *conn;
}

// Needs a finished TLS handshake and the server's session id, which the reset exchange brings.
// Each side sends its random sources in a record, and the data keys are derived from both sources
// and both session ids.
awaitable<Status> Client::exchangeKeys(ContextPtr ctx, const std::shared_ptr<Key>& key) {
  const ClientConfig& c = *config_;
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, c.Cipher, c.Auth, c.CompLZO), peerInfo(c),
                                       std::string(TrimSpace(c.Username)), c.Password);
  if (!rec) co_return rec.error();
  auto bytes = rec->MarshalClient();
  if (!bytes) co_return bytes.error();
  auto w = co_await key->tls->Write(*bytes);
  std::fill(bytes->begin(), bytes->end(), 0);  // the password and pre-master
  if (!w) co_return wrapf(w.error(), "write key method 2 client record: {}", w.error());
  std::vector<uint8_t> acc, buf(4096);
  KeyMethod2Record server;
  for (;;) {
    auto n = co_await key->tls->Read(buf);
    if (!n) co_return wrapf(n.error(), "read key method 2 server record: {}", n.error());
    acc.insert(acc.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    // used is the length of the record within acc. If acc holds 300 bytes and the record takes
    // 280, the last 20 are the start of later messages and go to leftover.
    size_t used = 0;
    auto parsed = ParseServerKeyMethod2Record(acc, &used);
    if (parsed) {
      server = std::move(*parsed);
      key->leftover.assign(acc.begin() + static_cast<ptrdiff_t>(used), acc.end());
      break;
    }
    // An incomplete record is no failure: the loop reads more and parses again from the start. The
    // first test goes by the wording of the error, so the parser's messages have to keep the word
    // "truncated".
    if (parsed.error().Message().find("truncated") != std::string::npos || parsed.error().Is(ErrOpenVPNStringTruncated()))
      continue;
    co_return parsed.error();
  }
  KeySource2 sources{rec->Sources.Client, server.Sources.Server};
  auto m = DeriveClientKeyMaterial(CipherKeyLength(c.Cipher), sources, session_->local, session_->Remote());
  if (!m) co_return wrapf(m.error(), "derive data channel keys: {}", m.error());
  key->material = std::move(*m);
  co_return Status();
}

awaitable<Result<PushReply>> Client::readPushReply(ContextPtr ctx, const std::shared_ptr<Key>& key) {
  using R = Result<PushReply>;
  // Starts with what exchangeKeys read past the record, or a reply that came along with it would
  // be lost.
  std::string acc(key->leftover.begin(), key->leftover.end());
  key->leftover.clear();
  std::vector<uint8_t> buf(4096);
  bool got = !acc.empty();
  for (;;) {
    // Whole messages end with a NUL; other notices than these are skipped.
    for (size_t nul; (nul = acc.find('\0')) != std::string::npos;) {
      std::string msg = acc.substr(0, nul);
      acc.erase(0, nul + 1);
      if (msg.rfind("AUTH_FAILED", 0) == 0) co_return R(errorf("openvpn authentication failed: {}", msg));
      if (msg.rfind("PUSH_REPLY", 0) == 0) co_return ParsePushReply(msg);
    }
    // Also accepts a reply whose closing NUL has not come. If it does not parse yet, the loop
    // reads on.
    if (acc.find("PUSH_REPLY") != std::string::npos) {
      if (auto r = ParsePushReply(acc)) co_return r;
    }
    auto n = co_await key->tls->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEof()) && got && ctx->Done()) co_return R(ctx->Err());
      co_return R(wrapf(n.error(), "read push reply: {}", n.error()));
    }
    got = true;
    acc.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

awaitable<Result<PushReply>> Client::Handshake(ContextPtr ctx) {
  using R = Result<PushReply>;
  CancelFunc release;
  if (!ctx->Deadline()) std::tie(ctx, release) = Context::WithTimeout(ctx, kHandshakeTimeout);
  // Holds a reference, and release stays empty when the caller brought a deadline. The cancel then
  // runs on every way out, early errors included.
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f(Error());
    }
  } releaseOnExit{release};
  auto key = keyByID(0);
  if (!key) co_return R(ErrClosed());
  auto sent = co_await key->channel->Send(ctx, Opcode::ControlHardResetClientV2, {});
  if (!sent) co_return R(wrapf(sent.error(), "send hard reset: {}", sent.error()));
  // Started after the reset is sent and given ctx_, not ctx: it serves the later keys as well and
  // has to outlive this call.
  if (udp_) Spawn(retransmitLoop(ctx_), "openvpn retransmit");
  if (Status s = co_await waitServerReset(ctx); !s.ok()) co_return R(s.error());
  auto t = newTLS(key);
  if (!t) co_return R(t.error());
  key->tls = *t;
  // The TLS reads and writes below take no context, so the limit is set on the channel beneath
  // them.
  if (auto d = ctx->Deadline()) key->channel->SetDeadline(*d);
  if (Status s = co_await key->tls->Handshake(ctx); !s.ok())
    co_return R(wrapf(s.error(), "openvpn tls handshake: {}", s.error()));
  if (Status s = co_await exchangeKeys(ctx, key); !s.ok()) co_return R(s.error());
  static constexpr char kPushRequest[] = "PUSH_REQUEST";
  // 13 is the twelve letters and the closing NUL, which ends a message on this channel.
  auto w = co_await key->tls->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPushRequest), 13));
  if (!w) co_return R(wrapf(w.error(), "write push request: {}", w.error()));
  auto push = co_await readPushReply(ctx, key);
  if (!push) co_return push;
  // The zero time lifts the limit, since controlLoop goes on reading this channel long after the
  // handshake.
  key->channel->SetDeadline(TimePoint{});
  auto data = DataChannel::New(key->material, config_->Cipher, config_->Auth, push->PeerID, 0);
  if (!data) co_return R(data.error());
  {
    // Data channel, sending key and established_ change under one lock, so a writer sees either no
    // key or a complete one.
    std::lock_guard l(keysMu_);
    push_ = *push;
    key->data = *data;
    sendKey_ = 0;
    established_ = true;
  }
  Spawn(controlLoop(key), "openvpn control");
  lastSendNano_ = lastReceiveNano_ = MonoNanos();
  co_return push;
}

awaitable<void> Client::controlLoop(std::shared_ptr<Key> key) {
  auto self = shared_from_this();
  // Reading the session keeps acknowledging the server's messages.
  std::string acc(key->leftover.begin(), key->leftover.end());
  key->leftover.clear();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    for (size_t nul; (nul = acc.find('\0')) != std::string::npos;) {
      std::string msg = acc.substr(0, nul);
      acc.erase(0, nul + 1);
      if (msg.rfind("AUTH_FAILED", 0) == 0 || msg.rfind("RESTART", 0) == 0 || msg.rfind("HALT", 0) == 0) {
        warn(fmt::format("server ended the session: {}", msg));
        (void)Close();
        // Ends here after closing the whole client. A failed read below ends the loop without a
        // warning, because that is also how a retired key stops.
        co_return;
      }
    }
    auto n = co_await key->tls->Read(buf);
    if (!n) co_return;
    acc.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Bounds the memory spent on text that never brings a NUL.
    if (acc.size() > 65536) acc.clear();
  }
}

void Client::startRenegotiation(uint8_t keyID, bool ours) {
  std::shared_ptr<Key> key;
  {
    std::lock_guard l(keysMu_);
    // One renegotiation at a time, and none before the first handshake is complete. Both sides may
    // ask at once, so the test and the claim of the slot share one lock.
    if (closed_.load() || !established_ || renegotiating_) return;
    keyID &= 7;
    // An id still in its slot belongs to a key that has not been retired; replacing it would cut
    // off packets still arriving under it.
    if (keyID == sendKey_ || keys_[keyID]) return;
    renegotiating_ = true;
    key = newKey(keyID);
  }
  Spawn(renegotiate(std::move(key), ours), "openvpn renegotiation");
}

awaitable<void> Client::renegotiate(std::shared_ptr<Key> key, bool ours) {
  auto self = shared_from_this();
  auto [ctx, cancel] = Context::WithTimeout(ctx_, kRenegotiateTimeout);
  struct Release {
    CancelFunc f;
    ~Release() { f(Error()); }
  } release{cancel};
  // A failure closes the whole client instead of going on with the old key, so renegotiating_ need
  // not be cleared on this path.
  auto fail = [&](const Error& e) {
    warn(fmt::format("renegotiation on key id {} failed: {}", key->id, e.Message()));
    (void)Close();
  };
  key->channel->SetDeadline(*ctx->Deadline());
  // Whoever asks sends the first soft reset. If that is us, the server's reset is then
  // acknowledged; if it is the server, its reset is already in the queue and the answer is one of
  // our own.
  if (ours) {
    auto sent = co_await key->channel->Send(ctx, Opcode::ControlSoftResetV1, {});
    if (!sent) { fail(sent.error()); co_return; }
  }
  for (;;) {
    auto p = co_await key->channel->Read(ctx);
    if (!p) { fail(p.error()); co_return; }
    if (p->Op == Opcode::ControlSoftResetV1) break;
  }
  if (!ours) {
    auto sent = co_await key->channel->Send(ctx, Opcode::ControlSoftResetV1, {});
    if (!sent) { fail(sent.error()); co_return; }
  } else if (Status s = co_await key->channel->SendAck(ctx); !s.ok()) {
    { fail(s.error()); co_return; }
  }
  auto t = newTLS(key);
  if (!t) { fail(t.error()); co_return; }
  key->tls = *t;
  if (Status s = co_await key->tls->Handshake(ctx); !s.ok())
    { fail(wrapf(s.error(), "openvpn tls handshake: {}", s.error())); co_return; }
  if (Status s = co_await exchangeKeys(ctx, key); !s.ok()) { fail(s.error()); co_return; }
  key->channel->SetDeadline(TimePoint{});
  uint32_t peerID;
  {
    std::lock_guard l(keysMu_);
    // No push request is made on a new key, so the peer id from the first reply is used again.
    peerID = push_.PeerID;
  }
  auto data = DataChannel::New(key->material, config_->Cipher, config_->Auth, peerID, key->id);
  if (!data) { fail(data.error()); co_return; }
  {
    std::lock_guard l(keysMu_);
    key->data = *data;
    // From here on writers use the new key. The old one keeps its slot so that packets still on
    // their way can be opened, until open sees the server use the new key.
    sendKey_ = key->id;
    renegotiating_ = false;
  }
  renegotiations_.fetch_add(1);
  Spawn(controlLoop(key), "openvpn control");
}

awaitable<Status> Client::WriteDataPacket(ContextPtr ctx, std::span<const uint8_t> packet, bool compress) {
  DataChannelPtr data;
  {
    std::lock_guard l(keysMu_);
    if (keys_[sendKey_]) data = keys_[sendKey_]->data;
  }
  if (!data) co_return errorf("openvpn data channel is not ready");
  if (Status s = co_await writeSem_.Acquire(ctx); !s.ok()) co_return s;
  // The permit covers sealing and sending together and is handed back by the destructor, also on
  // the early returns.
  struct Give {
    AsyncSemaphore& s;
    ~Give() { s.Release(); }
  } give{writeSem_};
  Result<std::vector<uint8_t>> sealed = Error();
  if (compress && config_->LZO()) {
    // The leading byte marks the packet as not compressed. A 1400-byte packet becomes 1401 bytes
    // before sealing.
    std::vector<uint8_t> framed(packet.size() + 1);
    framed[0] = kLZONotCompressed;
    std::memcpy(framed.data() + 1, packet.data(), packet.size());
    sealed = data->Encrypt(framed);
  } else {
    sealed = data->Encrypt(packet);
  }
  if (!sealed) co_return sealed.error();
  if (Status s = co_await mux_->WritePacket(ctx, *sealed); !s.ok()) co_return s;
  lastSendNano_.store(MonoNanos(), std::memory_order_relaxed);
  // A new key well before the counter runs out: no nonce ever repeats.
  if (data->SentPackets() >= renegotiateAfter_) {
    // Ids run 0 to 7 the first time and then 1 to 7, since 0 belongs to the first key: 3 is
    // followed by 4, and 7 by 1.
    uint8_t next = (data->KeyID() + 1) & 7;
    if (next == 0) next = 1;
    startRenegotiation(next, true);
  }
  co_return Status();
}

// One received data packet opened: false when it is dropped (no key, not
// authentic, a ping, bad framing); else out views the IP packet, in packet
// or in spare.
bool Client::open(std::vector<uint8_t>& packet, std::vector<uint8_t>& spare, std::span<const uint8_t>& out) {
  if (packet.empty()) return false;
  const uint8_t keyID = packet[0] & 7;
  DataChannelPtr data;
  bool older = false;
  {
    std::lock_guard l(keysMu_);
    if (keys_[keyID]) data = keys_[keyID]->data;
    // older becomes true only when the packet came under the sending key and another slot also has
    // a data channel. A key still negotiating has none and is left alone.
    if (keyID == sendKey_)
      for (uint8_t i = 0; i < 8; ++i) older = older || (i != keyID && keys_[i] && keys_[i]->data);
  }
  if (!data) return false;
  auto pt = data->Decrypt(packet);
  if (!pt) return false;
  // Set after authentication, so forged packets do not count, and before the ping test, so pings
  // do.
  lastReceiveNano_.store(MonoNanos(), std::memory_order_relaxed);
  // The new key carries data: the old one is done.
  if (older)
    for (uint8_t i = 0; i < 8; ++i)
      if (i != keyID && keyByID(i) && keyByID(i)->data) retire(i);
  auto isPing = [](std::span<const uint8_t> p) {
    return p.size() == kPingMessage.size() && std::memcmp(p.data(), kPingMessage.data(), p.size()) == 0;
  };
  if (isPing(*pt)) return false;
  if (config_->LZO() && !pt->empty()) {
    // The ping is looked for again here because the server may have framed it like any other
    // packet.
    auto d = lzo1xDecompressSafe(*pt);
    if (!d || d->empty() || isPing(*d)) return false;
    spare = std::move(*d);
    out = spare;
    return true;
  }
  out = *pt;
  return true;
}

void Client::SetDeliver(std::function<void(std::span<const uint8_t>)> deliver) {
  // The mux belongs to the client and keeps this callback, so a strong pointer would hold the
  // client alive for ever. The span given to deliver is valid only during the call, because spare
  // ends with it.
  std::weak_ptr<Client> weak = weak_from_this();
  // The link's reader opens and hands on every data packet itself: no hop
  // through the data queue and another task.
  mux_->SetDataSink([weak, deliver = std::move(deliver)](std::vector<uint8_t>& packet) {
    auto c = weak.lock();
    if (!c) return;
    std::vector<uint8_t> spare;
    std::span<const uint8_t> ip;
    if (c->open(packet, spare, ip)) deliver(ip);
  });
}

// Seals a batch into one buffer and passes it to the mux with the length of each packet, so the
// mux can tell them apart. If one packet fails to seal, the whole batch is given up before
// anything is sent.
awaitable<Status> Client::WriteDataPackets(ContextPtr ctx, std::span<const std::vector<uint8_t>> packets,
                                          bool compress) {
  if (packets.size() == 1) co_return co_await WriteDataPacket(ctx, packets[0], compress);
  DataChannelPtr data;
  {
    std::lock_guard l(keysMu_);
    if (keys_[sendKey_]) data = keys_[sendKey_]->data;
  }
  if (!data) co_return errorf("openvpn data channel is not ready");
  if (Status s = co_await writeSem_.Acquire(ctx); !s.ok()) co_return s;
  struct Give {
    AsyncSemaphore& s;
    ~Give() { s.Release(); }
  } give{writeSem_};
  std::vector<uint8_t> out;
  std::vector<size_t> lens;
  lens.reserve(packets.size());
  std::vector<uint8_t> framed;
  const bool lzo = compress && config_->LZO();
  for (const auto& p : packets) {
    Result<std::vector<uint8_t>> sealed = Error();
    if (lzo) {
      framed.resize(p.size() + 1);
      framed[0] = kLZONotCompressed;
      std::memcpy(framed.data() + 1, p.data(), p.size());
      sealed = data->Encrypt(framed);
    } else {
      sealed = data->Encrypt(p);
    }
    if (!sealed) co_return sealed.error();
    // Sized from the first packet on the guess that the rest are alike: ten packets sealed to 1450
    // bytes reserve 14500. Larger ones still fit, at the cost of a new allocation.
    if (out.empty()) out.reserve(sealed->size() * packets.size());
    out.insert(out.end(), sealed->begin(), sealed->end());
    lens.push_back(sealed->size());
  }
  if (Status s = co_await mux_->WritePackets(ctx, out.data(), lens); !s.ok()) co_return s;
  lastSendNano_.store(MonoNanos(), std::memory_order_relaxed);
  // Tested once per batch, so the count can pass the threshold by up to a batch before the new key
  // is asked for.
  if (data->SentPackets() >= renegotiateAfter_) {
    uint8_t next = (data->KeyID() + 1) & 7;
    if (next == 0) next = 1;
    startRenegotiation(next, true);
  }
  co_return Status();
}

awaitable<Result<std::vector<uint8_t>>> Client::ReadIPPacket(ContextPtr ctx) {
  using R = Result<std::vector<uint8_t>>;
  {
    std::lock_guard l(keysMu_);
    if (!established_) co_return R(errorf("openvpn data channel is not ready"));
  }
  for (;;) {
    auto p = co_await mux_->ReadDataPacket(ctx);
    if (!p) co_return R(p.error());
    std::vector<uint8_t> spare;
    std::span<const uint8_t> ip;
    // Pings, forged packets and those without a key are skipped, so the caller waits on for a real
    // one.
    if (!open(*p, spare, ip)) continue;
    // A filled spare owns the unpacked bytes and can be moved out. Otherwise ip views p, which
    // ends with this round, and has to be copied.
    if (!spare.empty()) co_return std::move(spare);
    co_return std::vector<uint8_t>(ip.begin(), ip.end());
  }
}

}  // namespace krav::transport::openvpn
