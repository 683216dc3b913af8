#include "transport/openvpn/client.hpp"

#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"
#include "common/strings.hpp"
#include "common/structure/text.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

namespace krav::transport::openvpn {

namespace tls = component::tls;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kRenegotiateTimeout = std::chrono::seconds(60);
constexpr auto kRetransmitTick = std::chrono::milliseconds(250);
constexpr size_t kMaxOpenVPNString = 65534;

const TimePoint kTimeBase = Clock::now() - std::chrono::hours(1);

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

void writeString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  if (s.size() > kMaxOpenVPNString) s = s.substr(0, kMaxOpenVPNString);
  size_t n = s.size() + 1;
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

std::string peerInfo(const ClientConfig& c) {
  return fmt::format("IV_VER=pardex-openvpn\nIV_PROTO=6\n{}IV_CIPHERS={}\n", c.LZO() ? "IV_LZO=1\n" : "", c.Cipher);
}

std::string_view stripNULs(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

const std::array<uint8_t, 16> kPingMessage = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                              0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kTimeBase).count();
}

// ---- key method 2 ----

const Error& ErrOpenVPNStringTruncated() {
  static const Error& e = *new Error(Error::New("openvpn string truncated"));
  return e;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  if (RAND_bytes(c.PreMaster.data(), c.PreMaster.size()) != 1 || RAND_bytes(c.Random1.data(), 32) != 1 ||
      RAND_bytes(c.Random2.data(), 32) != 1)
    return errorf("crypto/rand: random source failed");
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<std::vector<uint8_t>> KeyMethod2Record::MarshalClient() const {
  std::vector<uint8_t> out = {0, 0, 0, 0, 2};
  const auto& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  writeString(out, Options);
  writeString(out, Username);
  writeString(out, Password);
  writeString(out, PeerInfo);
  return out;
}

Result<OpenVPNString> readOpenVPNString(std::span<const uint8_t> b, size_t offset) {
  if (offset > b.size() || b.size() - offset < 2) return ErrOpenVPNStringTruncated();
  size_t n = size_t{b[offset]} << 8 | b[offset + 1];
  if (n == 0) return OpenVPNString{"", offset + 2};
  if (b.size() - offset - 2 < n) return ErrOpenVPNStringTruncated();
  std::string text(reinterpret_cast<const char*>(b.data() + offset + 2), n);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return OpenVPNString{std::move(text), offset + 2 + n};
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b, size_t* consumed) {
  if (b.size() < 69) return errorf("key method 2 packet too short");
  if (b[0] || b[1] || b[2] || b[3]) return errorf("invalid key method 2 prefix");
  if ((b[4] & 0x0F) != 2) return errorf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::memcpy(r.Sources.Server.Random1.data(), b.data() + 5, 32);
  std::memcpy(r.Sources.Server.Random2.data(), b.data() + 37, 32);
  auto opts = readOpenVPNString(b, 69);
  if (!opts) return wrapf(opts.error(), "read options: {}", opts.error());
  r.Options = std::move(opts->text);
  size_t at = opts->next;
  for (std::string* field : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto s = readOpenVPNString(b, at);
    if (!s) break;
    *field = std::move(s->text);
    at = s->next;
  }
  if (consumed) *consumed = at;
  return r;
}

Result<std::vector<uint8_t>> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                        std::initializer_list<std::span<const uint8_t>> seed, size_t length) {
  std::vector<uint8_t> s(label.begin(), label.end());
  for (auto part : seed) s.insert(s.end(), part.begin(), part.end());
  std::vector<uint8_t> out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) return errorf("openvpn prf unavailable");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, s.data(), s.size()), OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return errorf("openvpn prf failed");
  return out;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLen, const KeySource2& src, const SessionID& own,
                                            const SessionID& server) {
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return errorf("unsupported data cipher key length {}", keyLen);
  auto master = openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", {src.Client.Random1, src.Server.Random1}, 48);
  if (!master) return master.error();
  auto block = openvpnPRF(*master, "OpenVPN key expansion", {src.Client.Random2, src.Server.Random2, own, server}, 256);
  if (!block) return block.error();
  const auto& k = *block;
  KeyMaterial m;
  m.SendCipherKey.assign(k.begin(), k.begin() + static_cast<ptrdiff_t>(keyLen));
  m.SendHMACKey.assign(k.begin() + 64, k.begin() + 128);
  m.RecvCipherKey.assign(k.begin() + 128, k.begin() + 128 + static_cast<ptrdiff_t>(keyLen));
  m.RecvHMACKey.assign(k.begin() + 192, k.begin() + 256);
  return m;
}

// ---- push reply ----

bool ipv4MaskSize(std::string_view mask, int& bits) {
  auto ip = IpAddr::Parse(mask);
  if (!ip || !ip->Unmap().Is4()) return false;
  auto b = ip->Unmap().As4();
  uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  int n = 0;
  while (n < 32 && (v >> (31 - n) & 1)) ++n;
  if (n < 32 && (v << n) != 0) return false;
  bits = n;
  return true;
}

namespace {

using structure::text::Quote;

Result<std::pair<IpAddr, IpAddr>> parsePair(std::string_view a, std::string_view m, std::string_view addrWhat,
                                            std::string_view maskWhat, std::string_view both) {
  auto ip = IpAddr::Parse(a);
  if (!ip) return wrapf(ip.error(), "{} {}: {}", addrWhat, Quote(a), ip.error());
  auto mask = IpAddr::Parse(m);
  if (!mask) return wrapf(mask.error(), "{} {}: {}", maskWhat, Quote(m), mask.error());
  if (!ip->Is4() || !mask->Is4()) return Error::New(std::string(both));
  return std::make_pair(*ip, *mask);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<IpPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask) {
  auto p = parsePair(address, mask, "parse pushed ipv4 address", "parse pushed ipv4 mask",
                     "openvpn ifconfig requires ipv4 address and mask");
  if (!p) return p.error();
  int bits = 32;
  if (!ipv4MaskSize(mask, bits)) bits = 32;
  return IpPrefix(p->first, bits);
}

Result<IpPrefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto p = parsePair(network, mask, "parse route network", "parse route mask",
                     "openvpn route requires ipv4 address and mask");
  if (!p) return p.error();
  int bits = 0;
  if (!ipv4MaskSize(mask, bits)) return errorf("invalid route mask {}", Quote(mask));
  return IpPrefix(p->first, bits);
}

std::vector<std::string> splitPushOptions(std::string_view text) {
  text = stripNULs(text);
  std::vector<std::string> out;
  bool first = true;
  for (std::string_view piece : Split(text, ',')) {
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Result<PushReply> ParsePushReply(std::string_view text) {
  text = stripNULs(text);
  if (text.substr(0, 10) != "PUSH_REPLY") return errorf("unexpected openvpn push message {}", Quote(text));
  PushReply r;
  r.Raw = std::string(text);
  for (const std::string& opt : splitPushOptions(text)) {
    auto w = words(opt);
    if (w.empty()) continue;
    const std::string_view name = w[0];
    if (name == "ifconfig" && w.size() >= 3) {
      auto p = parseIPv4Ifconfig(w[1], w[2]);
      if (!p) return p.error();
      r.Prefixes.push_back(*p);
    } else if (name == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = IpPrefix::Parse(w[1]);
      if (!p) return wrapf(p.error(), "parse pushed ipv6 address {}: {}", Quote(w[1]), p.error());
      r.Prefixes.push_back(*p);
    } else if (name == "route" && w.size() >= 3) {
      if (auto p = parseIPv4Route(w[1], w[2])) r.Routes.push_back(*p);
    } else if (name == "route-ipv6" && w.size() >= 2) {
      if (auto p = IpPrefix::Parse(w[1])) r.Routes.push_back(*p);
    } else if (name == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto ip = IpAddr::Parse(w[2])) r.DNS.push_back(*ip);
    } else if (name == "peer-id" && w.size() >= 2) {
      uint64_t v = 0;
      bool ok = !w[1].empty() && w[1].size() <= 8;
      for (char c : w[1]) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok || v > 0xFFFFFF) {
        Error cause = ok ? errorf("value out of range") : errorf("invalid syntax");
        return wrapf(cause, "parse pushed peer-id {}: strconv.ParseUint: parsing {}: {}", Quote(w[1]), Quote(w[1]),
                     cause);
      }
      r.PeerID = static_cast<uint32_t>(v);
    } else if (name == "redirect-gateway") {
      r.Redirect = true;
    } else if (name == "block-ipv6") {
      r.BlockIPv6 = true;
    }
  }
  if (r.Prefixes.empty()) return errorf("openvpn push reply missing ifconfig address");
  return r;
}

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
  bool Offer(std::vector<uint8_t>& p) { return q_.TryPush(p); }

 private:
  PacketMuxPtr mux_;
  PacketQueue q_;
};

}  // namespace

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

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io) {
  if (!config) return errorf("nil openvpn client config");
  if (!io) return errorf("nil openvpn packet io");
  std::shared_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  c->udp_ = c->config_->Proto != "tcp";
  c->session_ = std::make_shared<ControlSession>();
  if (!c->config_->TLSCryptKey.empty()) {
    auto t = TLSCrypt::New(c->config_->TLSCryptKey, true);
    if (!t) return t.error();
    c->session_->crypt = *t;
  }
  if (RAND_bytes(c->session_->local.data(), 8) != 1) return errorf("crypto/rand: random source failed");
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  Spawn(c->mux_->Run(c->ctx_), "openvpn mux");
  {
    std::lock_guard l(c->keysMu_);
    c->newKey(0);
  }
  Spawn(c->dispatch(c->ctx_), "openvpn control dispatch");
  c->lastSendNano_ = c->lastReceiveNano_ = MonoNanos();
  return c;
}

Client::~Client() { (void)Close(); }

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
    k = std::move(keys_[id & 7]);
  }
  if (!k) return;
  (void)k->link->Close();
  if (k->tls) (void)k->tls->Close();
}

Error Client::Close() {
  if (closed_.exchange(true)) return Error();
  if (cancel_) cancel_(Error());
  std::array<std::shared_ptr<Key>, 8> keys;
  {
    std::lock_guard l(keysMu_);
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
    const uint8_t op = (*p)[0] >> 3;
    auto k = keyByID(keyID);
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
    if (udp_) std::tie(readCtx, cancel) = Context::WithTimeout(ctx, std::chrono::seconds(1));
    auto p = co_await key->channel->Read(readCtx);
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
  if (!trimSpace(config_->Cert).empty() && !trimSpace(config_->Key).empty()) {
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

awaitable<Status> Client::exchangeKeys(ContextPtr ctx, const std::shared_ptr<Key>& key) {
  const ClientConfig& c = *config_;
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, c.Cipher, c.Auth, c.CompLZO), peerInfo(c),
                                       std::string(trimSpace(c.Username)), c.Password);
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
    size_t used = 0;
    auto parsed = ParseServerKeyMethod2Record(acc, &used);
    if (parsed) {
      server = std::move(*parsed);
      key->leftover.assign(acc.begin() + static_cast<ptrdiff_t>(used), acc.end());
      break;
    }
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
  if (udp_) Spawn(retransmitLoop(ctx_), "openvpn retransmit");
  if (Status s = co_await waitServerReset(ctx); !s.ok()) co_return R(s.error());
  auto t = newTLS(key);
  if (!t) co_return R(t.error());
  key->tls = *t;
  if (auto d = ctx->Deadline()) key->channel->SetDeadline(*d);
  if (Status s = co_await key->tls->Handshake(ctx); !s.ok())
    co_return R(wrapf(s.error(), "openvpn tls handshake: {}", s.error()));
  if (Status s = co_await exchangeKeys(ctx, key); !s.ok()) co_return R(s.error());
  static constexpr char kPushRequest[] = "PUSH_REQUEST";
  auto w = co_await key->tls->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPushRequest), 13));
  if (!w) co_return R(wrapf(w.error(), "write push request: {}", w.error()));
  auto push = co_await readPushReply(ctx, key);
  if (!push) co_return push;
  key->channel->SetDeadline(TimePoint{});
  auto data = DataChannel::New(key->material, config_->Cipher, config_->Auth, push->PeerID, 0);
  if (!data) co_return R(data.error());
  {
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
        co_return;
      }
    }
    auto n = co_await key->tls->Read(buf);
    if (!n) co_return;
    acc.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (acc.size() > 65536) acc.clear();
  }
}

void Client::startRenegotiation(uint8_t keyID, bool ours) {
  std::shared_ptr<Key> key;
  {
    std::lock_guard l(keysMu_);
    if (closed_.load() || !established_ || renegotiating_) return;
    keyID &= 7;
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
  auto fail = [&](const Error& e) {
    warn(fmt::format("renegotiation on key id {} failed: {}", key->id, e.Message()));
    (void)Close();
  };
  key->channel->SetDeadline(*ctx->Deadline());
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
    peerID = push_.PeerID;
  }
  auto data = DataChannel::New(key->material, config_->Cipher, config_->Auth, peerID, key->id);
  if (!data) { fail(data.error()); co_return; }
  {
    std::lock_guard l(keysMu_);
    key->data = *data;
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
  struct Give {
    AsyncSemaphore& s;
    ~Give() { s.Release(); }
  } give{writeSem_};
  Result<std::vector<uint8_t>> sealed = Error();
  if (compress && config_->LZO()) {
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
  auto isPing = [](std::span<const uint8_t> p) {
    return p.size() == kPingMessage.size() && std::memcmp(p.data(), kPingMessage.data(), p.size()) == 0;
  };
  for (;;) {
    auto p = co_await mux_->ReadDataPacket(ctx);
    if (!p) co_return R(p.error());
    if (p->empty()) continue;
    const uint8_t keyID = (*p)[0] & 7;
    DataChannelPtr data;
    bool older = false;
    {
      std::lock_guard l(keysMu_);
      if (keys_[keyID]) data = keys_[keyID]->data;
      if (keyID == sendKey_)
        for (uint8_t i = 0; i < 8; ++i) older = older || (i != keyID && keys_[i] && keys_[i]->data);
    }
    if (!data) continue;
    auto pt = data->Decrypt(*p);
    if (!pt) continue;
    lastReceiveNano_.store(MonoNanos(), std::memory_order_relaxed);
    // The new key carries data: the old one is done.
    if (older)
      for (uint8_t i = 0; i < 8; ++i)
        if (i != keyID && keyByID(i) && keyByID(i)->data) retire(i);
    if (isPing(*pt)) continue;
    if (config_->LZO() && !pt->empty()) {
      auto d = lzo1xDecompressSafe(*pt);
      if (!d || d->empty() || isPing(*d)) continue;
      co_return std::move(*d);
    }
    co_return std::vector<uint8_t>(pt->begin(), pt->end());
  }
}

}  // namespace krav::transport::openvpn
