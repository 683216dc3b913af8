// The TLS 1.3 test server: against raw ClientHellos (plain, without an
// X25519 share, and with a hand-made Encrypted Client Hello), and against
// the client engine, which must complete a handshake and get its data
// echoed, with ECH accepted and rejected.
#include "testing/tls13_server.hpp"

#include "component/utls/engine.hpp"
#include "component/utls/ech_client.hpp"
#include "component/utls/uconfig.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::testsupport {
namespace {

namespace utls = component::utls;
namespace hpke = component::ech::hpke;
using tls13srv::Bytes;
using tls13srv::ByteView;

// ---- raw hellos ----

tls13srv::ClientHello ParsedHello(const Bytes& msg) {
  // The parser takes the message body alone, so the 4-byte handshake header (one byte of type,
  // three of length) is cut off first.
  auto p = tls13srv::ParseClientHello(ByteView(msg).subspan(4), false);
  // A helper that returns a value cannot use ASSERT_*, so a failure is thrown, and gtest reports
  // it as a failure of the running test.
  if (tls13srv::Failed(p)) throw std::runtime_error(std::get<1>(p).Text);
  return std::get<0>(p);
}

// A Chrome-shaped hello for name.
tls13srv::ClientHello ChromeHello(const std::string& name) {
  utls::HelloFingerprint fp;
  if (!utls::GetFingerprint("chrome", fp)) throw std::runtime_error("no chrome fingerprint");
  utls::HelloParams params;
  params.ServerName = name;
  auto st = utls::BuildHandshakeState(fp, params);
  if (!st) throw std::runtime_error(st.error().Message());
  // Going to wire bytes and back turns the engine's hello into the server's ClientHello type,
  // whose extension list the tests can edit.
  return ParsedHello(st->Hello.Marshal());
}

// Replaces the first extension of that type in place, which keeps its position in the hello, or
// appends a new one at the end when there is none.
void SetExt(tls13srv::ClientHello& h, uint16_t type, Bytes data) {
  for (auto& x : h.Extensions)
    if (x.Type == type) {
      x.Data = std::move(data);
      return;
    }
  h.Extensions.push_back({type, std::move(data), 0});
}

// Removes every extension of the type; a hello without it stays as it was.
void DropExt(tls13srv::ClientHello& h, uint16_t type) {
  std::erase_if(h.Extensions, [type](const tls13srv::HelloExt& x) { return x.Type == type; });
}

// Builds the server_name body: a 2-byte list length, then name type 0 (host name), a 2-byte name
// length and the name. For "localhost" the entry is 1 + 2 + 9 = 12 bytes and the whole body 14.
Bytes ServerNameExt(const std::string& name) {
  Bytes entry, list;
  tls13srv::PutU8(entry, 0);
  tls13srv::PutVec16(entry, tls13srv::View(name));
  tls13srv::PutVec16(list, entry);
  return list;
}

// Builds a key_share body with a single entry: group, key length, public key. The private half is
// dropped on return, so a hello with this share can draw an answer but cannot finish a handshake.
Bytes KeyShareExt(uint16_t group) {
  auto share = utls::GenerateKeyShare(group);
  if (!share) throw std::runtime_error(share.error().Message());
  Bytes entry, list;
  tls13srv::PutU16(entry, group);
  tls13srv::PutVec16(entry, share->Public);
  tls13srv::PutVec16(list, entry);
  return list;
}

// A plain TCP client speaking handshake records.
class RawClient {
 public:
  static awaitable<Result<std::shared_ptr<RawClient>>> Dial(AddrPort to) {
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c) co_return c.error();
    (void)(*c)->SetReadDeadline(Clock::now() + kWait);
    // The read deadline set above turns a silent server into a read error, so a broken case fails
    // instead of hanging.
    auto r = std::make_shared<RawClient>();
    r->conn_ = *c;
    co_return r;
  }
  awaitable<Status> Send(Bytes hello) {
    // The message goes out unencrypted. 0x0301 is the record version TLS 1.3 permits on a first
    // hello for old middleboxes; the version really offered is in supported_versions.
    Bytes wire = utls::PlainRecords(utls::ContentType::Handshake, 0x0301, hello);
    auto w = co_await conn_->Write(wire);
    if (!w) co_return w.error();
    co_return Status();
  }
  // The next handshake message; change_cipher_spec is skipped.
  awaitable<Result<utls::HandshakeMessage>> Next() {
    uint8_t chunk[4096];
    for (;;) {
      // Sources are tried from nearest to farthest: a message already complete in reader_, then a
      // whole record in buf_, then the socket. Both buffers outlive the call, so a message split
      // over records, or several messages in one record, come out one per call.
      auto m = reader_.Next();
      if (!m) co_return m.error();
      if (*m) co_return std::move(**m);
      auto h = utls::ParseRecordHeader(buf_, utls::kMaxCiphertext13);
      if (!h) co_return h.error();
      // A header that is not there yet and a body that is still short both fall through to another
      // socket read.
      if (*h && buf_.size() >= utls::kRecordHeaderSize + (*h)->Length) {
        auto body = ByteView(buf_).subspan(utls::kRecordHeaderSize, (*h)->Length);
        // Any other record type, an alert above all, ends the call with an error. The refusal test
        // depends on this to tell an alert from an answer.
        if ((*h)->Type == utls::ContentType::Handshake) reader_.Feed(body);
        else if ((*h)->Type != utls::ContentType::ChangeCipherSpec) co_return errorf("record of type {}", int((*h)->Type));
        // body points into buf_, so the record is erased after its last use.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(utls::kRecordHeaderSize + (*h)->Length));
        continue;
      }
      auto n = co_await conn_->Read(chunk);
      if (!n) co_return n.error();
      buf_.insert(buf_.end(), chunk, chunk + *n);
    }
  }
  void Close() { conn_->Close(); }

 private:
  StreamConnPtr conn_;
  Bytes buf_;
  utls::HandshakeReader reader_;
};

// Sends hello and gives the first handshake message of the answer.
awaitable<Result<utls::HandshakeMessage>> FirstAnswer(AddrPort to, Bytes hello) {
  auto c = co_await RawClient::Dial(to);
  if (!c) co_return c.error();
  auto st = co_await (*c)->Send(std::move(hello));
  if (!st) co_return st.error();
  // The result is held across Close, so the caller gets the message or the error with the stream
  // already shut.
  auto m = co_await (*c)->Next();
  (*c)->Close();
  co_return m;
}

// p256ShareOnly takes the X25519 share out of the hello and forceRetry sets the server's option;
// either one alone must lead to a HelloRetryRequest.
struct RawCase {
  const char* name;
  bool p256ShareOnly;
  bool forceRetry;
  bool wantRetry;
};

// Each case starts its own server, sends one hello and hangs up after the first answer, then
// compares that answer and the server's own record of the session with the table.
TEST(UtlsTestServer, RawHelloGetsServerHelloOrRetry) {
  const RawCase cases[] = {
      {"x25519 share", false, false, false},
      {"p256 share only", true, false, true},
      {"forced retry", false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    opts.ForceHelloRetry = tc.forceRetry;
    TestTLS13Server server(opts);
    auto hello = ChromeHello("localhost");
    // The whole key_share is replaced but supported_groups is left alone, so the server still sees
    // X25519 on offer and can ask for it.
    if (tc.p256ShareOnly) SetExt(hello, utls::kExtKeyShare, KeyShareExt(utls::kGroupP256));
    auto m = Await(FirstAnswer(server.Addr(), tls13srv::MarshalClientHello(hello)));
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_EQ(m->Type, utls::kTypeServerHello);
    auto sh = utls::ParseServerHello(m->Body);
    ASSERT_TRUE(sh) << sh.error().Message();
    EXPECT_EQ(sh->IsHelloRetryRequest, tc.wantRetry);
    EXPECT_EQ(sh->SupportedVersion, 0x0304);
    // A forced retry of a hello that has the share asks for a cookie only.
    const bool cookieOnly = tc.forceRetry && !tc.p256ShareOnly;
    EXPECT_EQ(sh->KeyShareGroup, cookieOnly ? 0 : utls::kGroupX25519);
    // A retry names a group without key bytes, hence 0; a full ServerHello carries the 32-byte
    // X25519 public key.
    EXPECT_EQ(sh->KeyShareData.size(), tc.wantRetry ? 0u : 32u);
    EXPECT_EQ(sh->Cookie.size(), cookieOnly ? 16u : 0u);
    // TLS 1.3 has the server echo the client's session id unchanged, in a retry as well.
    EXPECT_EQ(sh->SessionId, hello.SessionId);
    EXPECT_EQ(sh->CipherSuite, utls::TLS_AES_128_GCM_SHA256);
    // The record is made on the server's thread, so it has to be waited for before it is read.
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].OuterServerName, "localhost");
    EXPECT_EQ(seen[0].HelloRetry, tc.wantRetry);
    // The client leaves without sending its Finished, so even the case answered with a full
    // ServerHello does not count as completed.
    EXPECT_FALSE(seen[0].Completed);
    EXPECT_FALSE(seen[0].SentRetryConfigs) << "a server without keys ignores GREASE ECH";
  }
}

// Each edit breaks one thing in an otherwise good hello. The client must get no handshake message,
// and the server must record the reason that belongs to that edit.
TEST(UtlsTestServer, RefusesHellosItCannotServe) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(tls13srv::ClientHello&);
    const char* error;
  };
  // The ECH bytes read as type 0 (outer), KDF 1, AEAD 1, config id 7 and a 2-byte length of enc.
  // The row ending in 7, 0, 32 promises 32 bytes and stops there; the one ending in 7, 0, 0, 0, 0
  // has an empty enc followed by an empty payload.
  const Case cases[] = {
      {"no TLS 1.3", [](tls13srv::ClientHello& h) { DropExt(h, utls::kExtSupportedVersions); },
       "client does not offer TLS 1.3"},
      {"no shared suite", [](tls13srv::ClientHello& h) { h.CipherSuites = {utls::TLS_AES_256_GCM_SHA384}; },
       "no shared cipher suite"},
      {"duplicate extension",
       [](tls13srv::ClientHello& h) { h.Extensions.push_back(h.Extensions.front()); },
       "duplicate extension in ClientHello"},
      {"ech of type inner", [](tls13srv::ClientHello& h) { SetExt(h, tls13srv::kExtECH, {tls13srv::kECHTypeInner}); },
       "encrypted_client_hello of type inner in the outer hello"},
      {"ech cut short", [](tls13srv::ClientHello& h) { SetExt(h, tls13srv::kExtECH, {0, 0, 1, 0, 1, 7, 0, 32}); },
       "malformed encrypted_client_hello"},
      {"ech without payload",
       [](tls13srv::ClientHello& h) { SetExt(h, tls13srv::kExtECH, {0, 0, 1, 0, 1, 7, 0, 0, 0, 0}); },
       "malformed encrypted_client_hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    // The server holds a key with id 7, the id used in the malformed rows, so these hellos meet a
    // server that does handle ECH.
    opts.ECHKeys = {MakeECHKey("public.example", 7)};
    TestTLS13Server server(opts);
    auto hello = ChromeHello("localhost");
    tc.edit(hello);
    auto m = Await(FirstAnswer(server.Addr(), tls13srv::MarshalClientHello(hello)));
    EXPECT_FALSE(m) << "an alert, not a handshake message";
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    // The text is compared in full: a hello turned away for some other reason would also fail to
    // get an answer, but must not pass here.
    EXPECT_EQ(seen[0].Error, tc.error);
  }
}

// ---- a hand-made ECH hello (the server's side is what is tested) ----

// The client's side of one ECH exchange; key_share travels by reference to
// the outer hello (ech_outer_extensions).
struct ECHHello {
  // outer is kept without its ECH extension, which Seal adds to a copy. Both hellos can therefore
  // be edited between the first and the second Seal.
  tls13srv::ClientHello inner, outer;
  // The HPKE sender context counts its messages and derives each nonce from the count, so hellos
  // must be sent in the order they were sealed, and the second one needs this same context.
  hpke::Context context;
  Bytes enc;
  uint8_t configId = 0;

  // The outer hello carrying inner under the context; enc goes only into
  // the first hello.
  Bytes Seal(bool first) {
    tls13srv::ClientHello encoded = inner;
    // The encoded inner hello carries an empty session id and the server puts the outer one back.
    // Both hellos come from one base and share the id, so the rebuilt message equals
    // InnerMessage().
    encoded.SessionId.clear();
    // The share is replaced by a reference: 2 bytes of list holding the type of key_share, which
    // the server copies from the outer hello. This works because inner and outer have the same
    // share.
    for (auto& x : encoded.Extensions)
      if (x.Type == utls::kExtKeyShare) x = {tls13srv::kExtECHOuterExtensions, {2, 0, utls::kExtKeyShare}, 0};
    Bytes body = tls13srv::MarshalClientHello(encoded);
    // What gets encrypted is the hello's body, without the 4-byte handshake header.
    body.erase(body.begin(), body.begin() + 4);
    body.resize(body.size() + 11, 0);  // padding
    Bytes ech;
    tls13srv::PutU8(ech, tls13srv::kECHTypeOuter);
    // KDF 1 (HKDF-SHA256) and AEAD 1 (AES-128-GCM) must agree with the suite the context was set
    // up with in MakeECHHello.
    tls13srv::PutU16(ech, 1);
    tls13srv::PutU16(ech, 1);
    tls13srv::PutU8(ech, configId);
    tls13srv::PutVec16(ech, first ? enc : Bytes{});
    // A zeroed payload of the final size, body plus tag, is put in first, so every length field in
    // the hello is already right when the message is authenticated.
    tls13srv::PutVec16(ech, Bytes(body.size() + hpke::kTagSize, 0));
    tls13srv::ClientHello o = outer;
    // ECH has to stay the last extension: its payload is then the tail of the message, where the
    // ciphertext is copied in below.
    o.Extensions.push_back({tls13srv::kExtECH, ech, 0});
    Bytes msg = tls13srv::MarshalClientHello(o);
    Bytes aad(msg.begin() + 4, msg.end());  // the payload is still zero
    // The whole outer body is authenticated along with the payload, so a change to any outer
    // extension after this point would make decryption fail.
    auto ct = context.Seal(aad, body);
    if (!ct) throw std::runtime_error(ct.error().Message());
    std::copy(ct->begin(), ct->end(), msg.end() - static_cast<ptrdiff_t>(ct->size()));  // ECH is last
    return msg;
  }
  // The full inner hello, with header, session id and real key share. This form, not the encoded
  // one, goes into the transcript.
  Bytes InnerMessage() const { return tls13srv::MarshalClientHello(inner); }
};

// Builds both hellos from one Chrome-shaped base, so they differ in random, server name, versions
// and ECH extension, and sets up encryption to the public key in the config.
ECHHello MakeECHHello(const component::ech::ECHServerKey& key, const std::string& innerName,
                      const std::string& outerName) {
  auto cfg = component::ech::ParseECHConfig(key.Config);
  if (cfg.err || cfg.skipped) throw std::runtime_error("bad config");
  auto base = ChromeHello(innerName);
  DropExt(base, utls::kExtPadding);
  // The fingerprint may bring an ECH extension of its own; it goes, so that each hello holds just
  // the one added by this code.
  DropExt(base, utls::kExtECH);
  ECHHello h;
  h.inner = base;
  SetExt(h.inner, utls::kExtSupportedVersions, {2, 0x03, 0x04});  // the inner hello is TLS 1.3 only
  h.inner.Extensions.push_back({tls13srv::kExtECH, {tls13srv::kECHTypeInner}, 0});
  h.outer = base;
  // The outer hello needs a random of its own, since the accept confirmation is keyed by the inner
  // one and has to tell the two apart.
  utls::RandomBytes(h.outer.Random);
  SetExt(h.outer, utls::kExtServerName, ServerNameExt(outerName));
  hpke::Suite suite;  // X25519, HKDF-SHA256, AES-128-GCM
  // The info string mixes the exact config bytes into the key schedule, so a server working from a
  // config that differs in one byte derives other keys.
  auto sender = hpke::SetupBaseS(suite, cfg.config.PublicKey, tls13srv::ECHInfo(cfg.config.raw));
  if (!sender) throw std::runtime_error(sender.error().Message());
  h.context = std::move(sender->context);
  h.enc = std::move(sender->enc);
  h.configId = cfg.config.ConfigID;
  return h;
}

// The confirmation over transcript + message with its 8 bytes at off zeroed.
Bytes Confirm(utls::Transcript t, Bytes message, size_t off, ByteView innerRandom, std::string_view label) {
  // t and message are taken by value, so the caller's transcript and message stay as they were.
  std::fill(message.begin() + static_cast<ptrdiff_t>(off), message.begin() + static_cast<ptrdiff_t>(off + 8), 0);
  t.Write(message);
  // The inner random is the key material, extracted with an empty salt. A server that could not
  // open the inner hello does not know it and cannot produce these 8 bytes.
  return utls::HkdfExpandLabel(utls::Hash::SHA256, utls::HkdfExtract(utls::Hash::SHA256, {}, innerRandom), label,
                               t.Sum(), 8);
}

struct ECHCase {
  const char* name;
  ECHMode mode;
  bool otherKey;  // the server holds another key with the same config id
  bool forceRetry;
  bool wantAccept;
  bool wantRetryConfigs;
};

// Plays the client by hand up to the ServerHello and recomputes the accept confirmations, so
// acceptance is read from the server's bytes and not just from its own record.
TEST(UtlsTestServer, RawECHHelloAcceptRejectIgnore) {
  const ECHCase cases[] = {
      {"accept", ECHMode::Accept, false, false, true, false},
      {"accept after retry", ECHMode::Accept, false, true, true, false},
      {"undecryptable", ECHMode::Accept, true, false, false, true},
      {"reject", ECHMode::Reject, false, false, false, true},
      {"reject after retry", ECHMode::Reject, false, true, false, true},
      {"ignore", ECHMode::Ignore, false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clientKey = MakeECHKey("public.example", 7);
    TestTLS13ServerOptions opts;
    // The other key shares the config id 7, so the server finds a candidate by id and fails at
    // decryption, which must end in a rejection with retry configs.
    opts.ECHKeys = {tc.otherKey ? MakeECHKey("public.example", 7) : clientKey};
    opts.Mode = tc.mode;
    opts.ForceHelloRetry = tc.forceRetry;
    opts.CertNames = {"secret.example", "public.example"};
    TestTLS13Server server(opts);
    auto hello = MakeECHHello(clientKey, "secret.example", "public.example");
    auto dialed = Await(RawClient::Dial(server.Addr()));
    ASSERT_TRUE(dialed) << dialed.error().Message();
    auto client = *dialed;
    ASSERT_TRUE(Await(client->Send(hello.Seal(true))));
    auto m = Await(client->Next());
    ASSERT_TRUE(m) << m.error().Message() << ": " << server.WaitSeen(1).at(0).Error;
    auto sh = utls::ParseServerHello(m->Body);
    ASSERT_TRUE(sh) << sh.error().Message();
    ASSERT_EQ(sh->IsHelloRetryRequest, tc.forceRetry);

    // The confirmations, computed as a client does.
    utls::Transcript t;
    // The inner hello starts the transcript in every case. When the server went on with the outer
    // hello, its random cannot match this transcript, and a mismatch is then what the case wants.
    t.Write(hello.InnerMessage());
    if (tc.forceRetry) {
      // After a retry, TLS 1.3 puts a synthetic message holding the first hello's hash in its
      // place.
      t.ReplaceWithMessageHash();
      ASSERT_EQ(sh->ECHConfirmation.size(), tc.wantAccept ? 8u : 0u) << "only an accepting retry confirms";
      if (tc.wantAccept) {
        // The confirmation is expected in the last 8 bytes of the retry, so its offset is the
        // message size minus 8.
        EXPECT_EQ(sh->ECHConfirmation,
                  Confirm(t, m->Raw, m->Raw.size() - 8, hello.inner.Random, "hrr ech accept confirmation"));
      }
      // The transcript takes the retry as received, with the confirmation in it; the zeroed form
      // is used just to compute that confirmation.
      t.Write(m->Raw);
      Bytes cookie;
      // The extension body has its own 2-byte length around the cookie, which is put back here.
      // Both hellos must carry the cookie, as the server may go on with either.
      tls13srv::PutVec16(cookie, sh->Cookie);
      SetExt(hello.inner, utls::kExtCookie, cookie);
      SetExt(hello.outer, utls::kExtCookie, cookie);
      t.Write(hello.InnerMessage());
      // The second hello leaves enc empty, since the context was set up by the first.
      ASSERT_TRUE(Await(client->Send(hello.Seal(false))));
      m = Await(client->Next());
      ASSERT_TRUE(m) << m.error().Message() << ": " << server.WaitSeen(1).at(0).Error;
      sh = utls::ParseServerHello(m->Body);
      ASSERT_TRUE(sh) << sh.error().Message();
      ASSERT_FALSE(sh->IsHelloRetryRequest);
    }
    // The confirmation takes the last 8 of the random's 32 bytes.
    Bytes got(sh->Random.begin() + 24, sh->Random.end());
    // Offset 30 is the 4-byte header, 2 bytes of version and the first 24 bytes of the random. One
    // comparison serves both outcomes: equal when accepted, different otherwise.
    EXPECT_EQ(got == Confirm(t, m->Raw, 30, hello.inner.Random, "ech accept confirmation"), tc.wantAccept);
    client->Close();

    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].OuterServerName, "public.example");
    // The inner name is recorded on acceptance alone; in the other cases the server must show no
    // more than the public name.
    EXPECT_EQ(seen[0].InnerServerName, tc.wantAccept ? "secret.example" : "");
    EXPECT_TRUE(seen[0].OfferedECH);
    EXPECT_EQ(seen[0].ECHAccepted, tc.wantAccept);
    EXPECT_EQ(seen[0].SentRetryConfigs, tc.wantRetryConfigs);
    EXPECT_EQ(seen[0].HelloRetry, tc.forceRetry);
  }
}

TEST(UtlsTestServer, MadeECHKeyParsesAsAConfigList) {
  auto key = MakeECHKey("public.example", 42);
  // Takes a generated key through the list encoding and the client's parser, which is the path a
  // config travels in the engine tests.
  auto list = ECHConfigListOf({key});
  auto parsed = component::ech::ParseECHConfigList(list);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const auto& c = (*parsed)[0];
  EXPECT_EQ(c.ConfigID, 42);
  // 0x0020 is the KEM X25519 with HKDF-SHA256, whose public and private keys are 32 bytes each.
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey.size(), 32u);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  // AEAD 3 is ChaCha20-Poly1305, offered as the second choice.
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 0x0003);
  EXPECT_EQ(key.PrivateKey.size(), 32u);
}

// ---- the client engine ----

struct EchoResult {
  utls::ConnectionState state;
  std::string echoed;
};

// Runs one whole client session: connect, handshake, 13 bytes out and back, orderly close. An
// empty fingerprint takes the engine's default hello.
awaitable<Result<EchoResult>> EngineEcho(AddrPort to, utls::ConfigPtr cfg, std::string fingerprint) {
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  (void)(*tcp)->SetReadDeadline(Clock::now() + kWait);
  // Starts as an error; both branches below overwrite it.
  Result<utls::UConnPtr> c = errorf("unset");
  if (fingerprint.empty()) {
    c = utls::Client(*tcp, cfg);
  } else {
    utls::HelloFingerprint fp;
    utls::GetFingerprint(fingerprint, fp);
    c = utls::UClient(*tcp, cfg, fp);
  }
  if (!c) co_return c.error();
  utls::UConnPtr u = *c;
  auto hs = co_await u->Handshake(Context::Background());
  if (!hs) co_return hs.error();
  EchoResult out{u->ConnectionState(), {}};
  // The qualified name reaches the Bytes of testsupport itself, as the short one means
  // tls13srv::Bytes here.
  auto w = co_await u->Write(::krav::testsupport::Bytes("ping over tls"));
  if (!w) co_return w.error();
  std::vector<uint8_t> buf(64);
  // The echo may come back in pieces, so reading goes on until all 13 bytes of "ping over tls" are
  // there.
  while (out.echoed.size() < 13) {
    auto r = co_await u->Read(buf);
    if (!r) co_return r.error();
    out.echoed.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)co_await u->CloseNotify();
  // The stream closes after close_notify has been sent, because the handshake test expects that
  // alert as the last thing the server saw.
  u->Close();
  co_return out;
}

struct EngineCase {
  const char* name;
  std::string fingerprint;  // "": the engine's default hello
  bool forceRetry;
  std::vector<uint16_t> serverSuites;
  std::vector<uint16_t> curves;  // the default hello shares only the first
  bool wantRetry;
};

TEST(UtlsTestServer, EngineCompletesHandshakeAndGetsEcho) {
  // The P-256 row needs no forced retry: the default hello shares just its first curve, the server
  // wants X25519, and so it has to ask again.
  const EngineCase cases[] = {
      {"chrome", "chrome", false, {utls::TLS_AES_128_GCM_SHA256}, {}, false},
      {"firefox with forced retry", "firefox", true, {utls::TLS_AES_128_GCM_SHA256}, {}, true},
      {"default hello chacha", "", false, {utls::TLS_CHACHA20_POLY1305_SHA256}, {}, false},
      {"default hello sharing p256", "", false, {utls::TLS_AES_128_GCM_SHA256},
       {utls::kGroupP256, utls::kGroupX25519}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    opts.ForceHelloRetry = tc.forceRetry;
    opts.CipherSuites = tc.serverSuites;
    TestTLS13Server server(opts);
    auto cfg = std::make_shared<utls::Config>();
    cfg->ServerName = "localhost";
    cfg->RootCAs = server.Roots();
    cfg->NextProtos = {"h2", "http/1.1"};
    cfg->CurvePreferences = tc.curves;
    auto r = Await(EngineEcho(server.Addr(), cfg, tc.fingerprint));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->echoed, "ping over tls");
    EXPECT_EQ(r->state.Version, 0x0304);
    // Each row gives the server a single suite, so the negotiated one is known beforehand.
    EXPECT_EQ(r->state.CipherSuite, tc.serverSuites.front());
    EXPECT_FALSE(r->state.ECHAccepted);
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].Completed) << seen[0].Error;
    EXPECT_EQ(seen[0].Error, "");
    EXPECT_EQ(seen[0].PeerAlert, utls::kAlertCloseNotify);
    EXPECT_EQ(seen[0].EchoedBytes, 13u);
    EXPECT_EQ(seen[0].HelloRetry, tc.wantRetry);
    // Both ends must name the same protocol, and the check below it makes sure that they did not
    // merely agree on none.
    EXPECT_EQ(seen[0].ALPN, r->state.NegotiatedProtocol);
    EXPECT_FALSE(seen[0].ALPN.empty());
  }
}

// Several connections at once, each its own session on the server's thread.
TEST(UtlsTestServerStress, ParallelEngineConnections) {
  TestTLS13Server server;
  auto cfg = std::make_shared<utls::Config>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = server.Roots();
  cfg->NextProtos = {"http/1.1"};
  std::vector<std::future<Result<EchoResult>>> runs;
  // Odd runs use the Chrome hello and even ones the default, three of each. All are started before
  // the first is waited for, and they share one cfg.
  for (int i = 0; i < 6; ++i) runs.push_back(Start(EngineEcho(server.Addr(), cfg, i % 2 ? "chrome" : "")));
  for (auto& f : runs) {
    auto r = Get(f);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->echoed, "ping over tls");
  }
  auto seen = server.WaitSeen(runs.size());
  ASSERT_EQ(seen.size(), runs.size());
  for (const auto& s : seen) EXPECT_TRUE(s.Completed) << s.Error;
}

// The client trusts the server's root, so the name is the one thing wrong with the certificate.
// The refusal must reach the server as an alert.
TEST(UtlsTestServer, EngineRefusesTheServerForAnotherName) {
  TestTLS13ServerOptions opts;
  opts.CertNames = {"other.example"};
  TestTLS13Server server(opts);
  auto cfg = std::make_shared<utls::Config>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = server.Roots();
  auto r = Await(EngineEcho(server.Addr(), cfg, "chrome"));
  ASSERT_FALSE(r);
  auto seen = server.WaitSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Completed);
  EXPECT_EQ(seen[0].PeerAlert, utls::kAlertBadCertificate) << seen[0].Error;
}

// ---- the client engine with Encrypted Client Hello ----

struct EngineECHCase {
  const char* name;
  std::string fingerprint;  // "": the engine's default hello, sharing P-256 first
  ECHMode mode;
  bool staleConfig;  // the client holds a config the server has no key for
  bool forceRetry;
  bool wantAccept;
  bool wantRetryConfigs;
};

TEST(UtlsTestServer, EngineECHAcceptedAndRejected) {
  const EngineECHCase cases[] = {
      {"accepted", "chrome", ECHMode::Accept, false, false, true, false},
      {"accepted after forced retry", "chrome", ECHMode::Accept, false, true, true, false},
      {"accepted after key-share retry", "", ECHMode::Accept, false, false, true, false},
      {"stale config", "chrome", ECHMode::Accept, true, false, false, true},
      {"rejected", "firefox", ECHMode::Reject, false, false, false, true},
      {"rejected after key-share retry", "", ECHMode::Reject, false, false, false, true},
      {"ignored", "chrome", ECHMode::Ignore, false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    // The stale config is generated with the same name and id 3, so the server recognises the id
    // and then cannot decrypt.
    opts.ECHKeys = {MakeECHKey("public.example", 3)};
    opts.Mode = tc.mode;
    opts.ForceHelloRetry = tc.forceRetry;
    opts.CertNames = {"secret.example", "public.example"};
    TestTLS13Server server(opts);
    auto cfg = std::make_shared<utls::Config>();
    cfg->ServerName = "secret.example";
    cfg->RootCAs = server.Roots();
    cfg->NextProtos = {"h2", "http/1.1"};
    cfg->EncryptedClientHelloConfigList =
        tc.staleConfig ? ECHConfigListOf({MakeECHKey("public.example", 3)}) : server.ConfigList();
    // Sharing P-256 first brings on a retry without ForceHelloRetry, so ECH is also carried
    // through a change of key share.
    if (tc.fingerprint.empty()) cfg->CurvePreferences = {utls::kGroupP256, utls::kGroupX25519};
    // The result is not asserted yet, because an error is the right outcome in the rejected and
    // ignored cases.
    auto r = Await(EngineEcho(server.Addr(), cfg, tc.fingerprint));
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].OuterServerName, "public.example");
    EXPECT_EQ(seen[0].ECHAccepted, tc.wantAccept) << seen[0].Error;
    EXPECT_EQ(seen[0].SentRetryConfigs, tc.wantRetryConfigs);
    if (tc.wantAccept) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->state.ECHAccepted);
      EXPECT_EQ(r->echoed, "ping over tls");
      EXPECT_EQ(seen[0].InnerServerName, "secret.example");
      EXPECT_TRUE(seen[0].Completed) << seen[0].Error;
      // A retry is expected when it was forced or when the default hello shared P-256.
      EXPECT_EQ(seen[0].HelloRetry, tc.forceRetry || tc.fingerprint.empty());
    } else {
      ASSERT_FALSE(r) << "a client that offered ECH must not go on without it";
      EXPECT_EQ(seen[0].InnerServerName, "");
      // ech_required tells the server that its handshake was fine but ECH was not accepted. It is
      // expected in the ignored case too.
      EXPECT_EQ(seen[0].PeerAlert, tls13srv::kAlertECHRequired) << r.error().Message();
      EXPECT_TRUE(r.error().Is(utls::ErrECHRejected())) << r.error().Message();
      // The error hands the server's retry configs to the caller, who could dial again with them;
      // a server that ignored ECH sends none, so the list is empty.
      EXPECT_EQ(utls::ECHRetryConfigList(r.error()), tc.wantRetryConfigs ? server.ConfigList() : Bytes{});
    }
  }
}

}  // namespace
}  // namespace krav::testsupport
