/*
 * Performs the key exchange on a live stream, for client and server, and reads the first request
 * that follows it. The client may write an HTTP-like header, then sends its hello under keys
 * derived from the seed, checks the answer and switches the record layer to session keys. The
 * server strips such a header, finds the client's table by trial decoding of the bytes gathered so
 * far, then replays those bytes into the real handshake. Once it has consumed input, a refusal can
 * come with a connection that still holds the raw bytes, for a fallback to take over.
 * ReadServerSession is meant for a connection whose handshake has succeeded.
 */
#include "transport/sudoku/handshake.hpp"

#include "transport/sudoku/tunnel/server.hpp"

#include "common/strings.hpp"
#include "net/conn/io.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/httpmask.hpp"
#include "transport/sudoku/text.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace krav::transport::sudoku {
namespace {

// The limit is tested before each read, so the probing loop can pass it by one chunk: 65535
// gathered bytes allow one more read of up to 4096, which makes 69631.
constexpr size_t kProbeLimit = 65536;
constexpr size_t kProbeRead = 4096;

// An empty clock means the system's; a caller can pass its own to fix the time that the freshness
// and replay checks see.
std::chrono::system_clock::time_point nowOf(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}
int64_t unixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool randBytes(std::span<uint8_t> b) { return RAND_bytes(b.data(), int(b.size())) == 1; }

struct keyWiper {
  DirectionalBases& b;
  ~keyWiper() {
    OPENSSL_cleanse(b.c2s.data(), b.c2s.size());
    OPENSSL_cleanse(b.s2c.data(), b.s2c.size());
  }
};

// Copies the buffered bytes before discarding them. After the probe the stream is read from the
// raw connection again, so anything left inside the reader would be lost to the handshake.
std::vector<uint8_t> drainBuffered(net::BufferedReader& r) {
  auto b = r.BufferedBytes();
  std::vector<uint8_t> out(b.begin(), b.end());
  r.DiscardBuffered(out.size());
  return out;
}

// gathered is filled in on failure too, since the caller needs those bytes for the fallback
// connection.
struct probeResult {
  TablePtr table;
  std::vector<uint8_t> gathered;
  Error err;
};

// Finds the client's table by elimination. Each round decodes all gathered bytes from the start
// with each remaining table: a valid hello selects the table, an early end keeps it for the next
// round, and other errors drop it. For example, with three tables and half a hello, two may fail
// on bad hints while the third merely runs out of bytes and stays.
awaitable<probeResult> selectTableByProbe(net::BufferedReader& r, const ProtocolConfig& cfg,
                                          const std::vector<TablePtr>& candidates, int64_t nowUnix) {
  probeResult out;
  if (candidates.empty()) {
    out.err = errorf("no table candidates");
    co_return out;
  }
  if (candidates.size() > 255) {
    out.err = errorf("too many table candidates: {}", candidates.size());
    co_return out;
  }
  std::vector<TablePtr> left;
  for (const auto& t : candidates)
    if (t) left.push_back(t);
  if (left.empty()) {
    out.err = errorf("no table candidates");
    co_return out;
  }
  auto append = [&](std::vector<uint8_t> more) { out.gathered.insert(out.gathered.end(), more.begin(), more.end()); };
  // The header check may have pulled stream bytes into the reader, so they have to come before
  // anything read later.
  append(drainBuffered(r));
  std::vector<uint8_t> chunk(kProbeRead);
  // A single remaining table is accepted without a trial, because the real handshake decodes the
  // same bytes again and refuses them if they do not fit.
  while (left.size() > 1) {
    std::vector<TablePtr> stay;
    for (const auto& t : left) {
      Status st = co_await probeHandshakeBytes(out.gathered, cfg, t, nowUnix);
      if (st.ok()) {
        // The reader may hold bytes past the ones just tried; they go along so the replayed stream
        // has no gap.
        append(drainBuffered(r));
        out.table = t;
        co_return out;
      }
      // Running out of input means the hello is incomplete so far, which says nothing against the
      // table.
      if (st.error().Is(ErrEof()) || st.error().Is(net::ErrUnexpectedEof())) stay.push_back(t);
    }
    if (stay.empty()) {
      out.err = errorf("handshake table selection failed");
      co_return out;
    }
    // Ends the exchange with a peer that keeps sending bytes without ever completing a hello.
    if (out.gathered.size() >= kProbeLimit) {
      out.err = errorf("handshake probe exceeded {} bytes", kProbeLimit);
      co_return out;
    }
    auto n = co_await r.Read(chunk);
    if (!n.ok()) {
      out.err = wrapf(n.error(), "handshake probe read failed: {}", n.error());
      co_return out;
    }
    out.gathered.insert(out.gathered.end(), chunk.begin(), chunk.begin() + *n);
    left = std::move(stay);
  }
  append(drainBuffered(r));
  out.table = left.front();
  co_return out;
}

// prefix holds the header bytes taken off the stream, so that a later refusal can still present
// the stream from its first byte.
struct legacyMask {
  std::vector<uint8_t> prefix;
  std::optional<SuspiciousError> suspicious;
};

awaitable<legacyMask> maybeConsumeLegacyHTTPMask(const StreamConnPtr& raw,
                                                 const std::shared_ptr<net::BufferedReader>& r,
                                                 const ProtocolConfig& cfg) {
  legacyMask out;
  if (cfg.DisableHTTPMask || !isLegacyHTTPMaskMode(cfg.HTTPMaskMode)) co_return out;
  auto peek = co_await r->Peek(4);
  // Peek leaves the bytes in the reader, so a client that sends no header goes on to the probe
  // with nothing lost.
  if (!LooksLikeHTTPRequestStart(peek.data)) co_return out;
  auto consumed = co_await ConsumeHeader(*r);
  if (consumed.err) {
    Error cause = wrapf(consumed.err, "invalid http header: {}", consumed.err);
    // The reader goes along with the consumed bytes, as it may hold more input than the header
    // parser took.
    out.suspicious = SuspiciousError{cause, std::make_shared<bufferedRecorderConn>(raw, r, std::move(consumed.consumed))};
    co_return out;
  }
  out.prefix = std::move(consumed.consumed);
  co_return out;
}

// Clears the transport's read deadline on every way out.
struct deadlineClear {
  StreamConn* c;
  ~deadlineClear() { (void)c->SetReadDeadline(TimePoint{}); }
};

}  // namespace

// Returns true the first time a nonce is seen and false while that entry is alive. An entry
// expires at its first sighting plus kWindow; a refused repeat does not extend it, and at the
// exact expiry time the nonce counts as new again.
bool handshakeReplayProtector::nonceSet::allow(const KIPNonce& nonce, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu);
  // Sweeping the whole map on each call would be slow, so expired entries go once half a window
  // has passed since the last sweep, or earlier when the map is over its limit.
  if (now - lastPrune > kWindow / 2 || m.size() > kMaxEntries) {
    for (auto it = m.begin(); it != m.end();) it = it->second <= now ? m.erase(it) : std::next(it);
    lastPrune = now;
    while (m.size() > kMaxEntries) m.erase(m.begin());
  }
  std::string key(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  if (auto it = m.find(key); it != m.end() && it->second > now) return false;
  m[key] = now + kWindow;
  return true;
}

// The outer lock covers only the lookup of the user's set; the check itself runs under that set's
// own lock, so users do not hold each other up. An empty hash shares the entry "_".
bool handshakeReplayProtector::allow(const std::string& userHash, const KIPNonce& nonce,
                                     std::chrono::system_clock::time_point now) {
  std::shared_ptr<nonceSet> set;
  {
    std::lock_guard lock(mu_);
    auto& slot = users_[userHash.empty() ? "_" : userHash];
    if (!slot) slot = std::make_shared<nonceSet>();
    // The shared pointer keeps the set alive after the outer lock is released.
    set = slot;
  }
  return set->allow(nonce, now);
}

// Shared by all handshakes that bring no protector of their own. It is allocated once and not
// destroyed, so a handshake still running at process exit does not touch a dead object.
handshakeReplayProtector& ProcessReplayProtector() {
  static auto* p = new handshakeReplayProtector();
  return *p;
}

bool isLegacyHTTPMaskMode(std::string_view mode) {
  std::string m = ToLower(trimSpace(mode));
  return m.empty() || m == "legacy";
}

// With one table there is nothing to choose, so the hint is marked as absent. With more, a random
// one is picked and its hint goes into the hello, so the server can confirm the table or find it.
Result<clientTablePick> pickClientTable(const ProtocolConfig& cfg) {
  auto tables = cfg.tableCandidates();
  if (tables.empty()) return errorf("no table configured");
  if (tables.size() == 1) return clientTablePick{tables[0], tables[0]->hint(), false};
  uint8_t b = 0;
  if (!randBytes(std::span<uint8_t>(&b, 1))) {
    Error cause = errorf("random source failed");
    return wrapf(cause, "random table pick failed: {}", cause);
  }
  // One byte is enough because the server's probe accepts at most 255 candidates. With three
  // tables, a byte of 200 picks index 2, as 200 % 3 = 2.
  const auto& t = tables[b % tables.size()];
  return clientTablePick{t, t->hint(), true};
}

// Runs the hello exchange on a record connection that is still keyed from the seed and leaves it
// on session keys. Returns the features the server selected.
awaitable<Result<uint32_t>> kipHandshakeClient(RecordConn* rc, std::string_view seed, uint32_t feats, uint32_t hint,
                                               bool hasHint, const KIPUserHash& user) {
  if (!rc) co_return errorf("nil conn");
  auto key = generateX25519();
  if (!key.ok()) co_return wrapf(key.error(), "ecdh generate failed: {}", key.error());
  KIPNonce nonce{};
  if (!randBytes(nonce)) {
    Error cause = errorf("random source failed");
    co_return wrapf(cause, "nonce generate failed: {}", cause);
  }
  auto hello = newKIPClientHello(user, nonce, key->pub, feats, hint, hasHint).EncodePayload();
  if (auto st = co_await WriteKIPMessage(rc, KIPTypeClientHello, hello); !st.ok())
    co_return wrapf(st.error(), "write client hello failed: {}", st.error());
  auto msg = co_await ReadKIPMessage(rc);
  if (!msg.ok()) co_return wrapf(msg.error(), "read server hello failed: {}", msg.error());
  if (msg->Type != KIPTypeServerHello) co_return errorf("unexpected handshake message: {}", msg->Type);
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh.ok()) co_return wrapf(sh.error(), "decode server hello failed: {}", sh.error());
  // A different nonce means that the answer belongs to another hello.
  if (sh->Nonce != nonce) co_return errorf("handshake nonce mismatch");
  auto secret = x25519SharedSecret(key->priv.get(), sh->ServerPub);
  if (!secret.ok()) co_return wrapf(secret.error(), "ecdh failed: {}", secret.error());
  auto bases = deriveSessionDirectionalBases(seed, *secret, nonce);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!bases.ok()) co_return wrapf(bases.error(), "derive session keys failed: {}", bases.error());
  keyWiper wipe{*bases};
  // Has to wait until the server's hello has been read, because that message still comes under the
  // seed's keys.
  if (auto st = co_await rc->Rekey(bases->c2s, bases->s2c); !st.ok())
    co_return wrapf(st.error(), "rekey failed: {}", st.error());
  co_return sh->SelectedFeats;
}

// Sets up the layers from the outside in: optional header, table codec, record layer, hello
// exchange. The caller gets the record connection, already on session keys.
awaitable<Result<RecordConnPtr>> ClientHandshake(StreamConnPtr raw, const ProtocolConfig* cfg) {
  if (!cfg) co_return errorf("config is required");
  if (auto st = cfg->Validate(); !st.ok()) co_return wrapf(st.error(), "invalid config: {}", st.error());
  // Written straight to the raw stream before the codec exists, because the server parses it as
  // plain text ahead of any hints.
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode))
    if (auto st = co_await WriteRandomRequestHeaderWithPathRoot(*raw, cfg->ServerAddress, cfg->HTTPMaskPathRoot);
        !st.ok())
      co_return wrapf(st.error(), "write http mask failed: {}", st.error());
  auto pick = pickClientTable(*cfg);
  if (!pick.ok()) co_return pick.error();
  std::string seed = ClientAEADSeed(cfg->Key);
  auto obfs = buildClientObfsConn(raw, *cfg, pick->table);
  auto psk = derivePSKDirectionalBases(seed);
  keyWiper wipe{psk};
  auto rc = NewRecordConn(obfs, cfg->AEADMethod, psk.c2s, psk.s2c);
  if (!rc.ok()) co_return wrapf(rc.error(), "setup crypto failed: {}", rc.error());
  auto feats = co_await kipHandshakeClient(rc->get(), seed, KIPFeatAll, pick->hint, pick->hasHint,
                                           kipUserHashFromKey(cfg->Key));
  OPENSSL_cleanse(seed.data(), seed.size());
  // From here a failure closes the connection; the earlier error returns leave raw open for the
  // caller.
  if (!feats.ok()) {
    (void)(*rc)->Close();
    co_return feats.error();
  }
  co_return *rc;
}

// A dry run of the server's side on a fixed piece of input. It writes no answer and does not
// consult the replay protector, so it can be repeated on a growing buffer without using up the
// client's nonce. An end-of-stream error means that more input is needed.
awaitable<Status> probeHandshakeBytes(std::span<const uint8_t> b, const ProtocolConfig& cfg, const TablePtr& table,
                                      int64_t nowUnix) {
  auto ro = std::make_shared<readOnlyConn>(b);
  auto obfs = buildServerObfsConn(ro, cfg, table, false);
  std::string seed = ServerAEADSeed(cfg.Key);
  auto psk = derivePSKDirectionalBases(seed);
  keyWiper wipe{psk};
  auto rc = NewRecordConn(obfs.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rc.ok()) co_return rc.error();
  auto msg = co_await ReadKIPMessage(rc->get());
  if (!msg.ok()) co_return msg.error();
  if (msg->Type != KIPTypeClientHello) co_return errorf("unexpected handshake message: {}", msg->Type);
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello.ok()) co_return hello.error();
  // Freshness counts as well: a stale hello rules the table out even though it decoded.
  co_return checkHelloFresh(hello->Timestamp, nowUnix);
}

// Failures are reported in out.err. out.suspicious is set as well when the peer's bytes were at
// fault or the exchange broke off, and its connection gives them back; errors in the arguments or
// the configuration leave it empty.
awaitable<ServerHandshakeResult> ServerHandshake(StreamConnPtr raw, const ProtocolConfig* cfg, WallClock clock,
                                                 handshakeReplayProtector* replay) {
  ServerHandshakeResult out;
  if (!raw) {
    out.err = errorf("nil conn");
    co_return out;
  }
  if (!cfg) {
    out.err = errorf("config is required");
    co_return out;
  }
  if (auto st = cfg->Validate(); !st.ok()) {
    out.err = wrapf(st.error(), "invalid config: {}", st.error());
    co_return out;
  }
  // A tunnel stream whose early handshake already ran carries the session
  // keys from its first byte.
  if (auto early = std::dynamic_pointer_cast<tunnel::earlyHandshakeConn>(raw)) {
    if (auto rc = std::dynamic_pointer_cast<RecordConn>(early->Inner())) {
      out.conn = rc;
      // The tunnel's early exchange has already checked the client, so only the user hash is
      // passed on. This returns before the deadline is set.
      out.meta.UserHash = early->HTTPMaskEarlyHandshakeUserHash();
      co_return out;
    }
  }
  if (!replay) replay = &ProcessReplayProtector();
  int timeout = cfg->HandshakeTimeoutSeconds > 0 ? cfg->HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(Clock::now() + std::chrono::seconds(timeout));
  // Declared after raw, a parameter held by the coroutine, so the pointer stays valid when the
  // guard runs. A successful handshake also returns a connection without the handshake deadline.
  deadlineClear clear{raw.get()};
  auto suspicious = [&out](Error cause, std::shared_ptr<recordingConn> conn) {
    out.err = cause;
    out.suspicious = SuspiciousError{std::move(cause), std::move(conn)};
  };

  auto r = std::make_shared<net::BufferedReader>(raw, 4096);
  auto mask = co_await maybeConsumeLegacyHTTPMask(raw, r, *cfg);
  if (mask.suspicious) {
    out.err = mask.suspicious->Err;
    out.suspicious = std::move(mask.suspicious);
    co_return out;
  }
  auto candidates = cfg->tableCandidates();
  auto probed = co_await selectTableByProbe(*r, *cfg, candidates, unixOf(nowOf(clock)));
  if (probed.err) {
    // Put back in wire order: 120 header bytes and 300 gathered bytes give the fallback 420 bytes,
    // then whatever raw still delivers.
    std::vector<uint8_t> rec = mask.prefix;
    rec.insert(rec.end(), probed.gathered.begin(), probed.gathered.end());
    suspicious(probed.err, std::make_shared<recordedConn>(raw, std::move(rec)));
    co_return out;
  }
  // Hands the gathered bytes out again before reading on from raw. From here r is no longer used,
  // which is why the probe emptied it.
  auto pre = std::make_shared<preBufferedConn>(raw, std::move(probed.gathered));
  // Unlike the probe, this asks for recording, so a refusal after this point can still return the
  // raw input.
  auto obfs = buildServerObfsConn(pre, *cfg, probed.table, true);
  std::string seed = ServerAEADSeed(cfg->Key);
  auto psk = derivePSKDirectionalBases(seed);
  keyWiper wipePsk{psk};
  auto rcr = NewRecordConn(obfs.conn, cfg->AEADMethod, psk.s2c, psk.c2s);
  if (!rcr.ok()) {
    out.err = wrapf(rcr.error(), "setup crypto failed: {}", rcr.error());
    co_return out;
  }
  RecordConnPtr rc = *rcr;
  // The recording starts after the header, so the header bytes are passed along as the prefix.
  auto fail = [&](Error cause) { suspicious(std::move(cause), std::make_shared<prefixedRecorderConn>(obfs.reader, mask.prefix)); };

  // Reads the hello the probe may already have decoded, but this time on the connection that stays
  // in use, so codec and record state carry on from here.
  auto msg = co_await ReadKIPMessage(rc.get());
  if (!msg.ok()) {
    fail(wrapf(msg.error(), "handshake read failed: {}", msg.error()));
    co_return out;
  }
  if (msg->Type != KIPTypeClientHello) {
    fail(errorf("unexpected handshake message: {}", msg->Type));
    co_return out;
  }
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello.ok()) {
    fail(wrapf(hello.error(), "decode client hello failed: {}", hello.error()));
    co_return out;
  }
  // Taken once, so that freshness and replay are judged at the same instant.
  auto now = nowOf(clock);
  if (auto st = checkHelloFresh(hello->Timestamp, unixOf(now)); !st.ok()) {
    fail(st.error());
    co_return out;
  }
  std::string user = userHashHex(hello->UserHash);
  // Comes after decryption and the freshness check, so only a readable and fresh hello uses up an
  // entry in the replay protector.
  if (!replay->allow(user, hello->Nonce, now)) {
    fail(errorf("replay"));
    co_return out;
  }
  auto resolved = ResolveClientHelloTable(probed.table, candidates, *hello);
  if (!resolved.ok()) {
    fail(wrapf(resolved.error(), "resolve table hint failed: {}", resolved.error()));
    co_return out;
  }
  // The hello may name a table other than the one that decoded it. Only the writer is exchanged,
  // since the reader is already in the middle of the uplink; this has to happen before the server
  // hello, the first bytes sent down.
  if (resolved->get() != probed.table.get()) {
    auto [w, closers] = NewServerDownlinkWriter(pre, oppositeDirectionTable(*resolved), cfg->PaddingMin,
                                                cfg->PaddingMax, cfg->EnablePureDownlink);
    obfs.conn->ReplaceWriter(w, std::move(closers));
  }
  auto key = generateX25519();
  if (!key.ok()) {
    fail(wrapf(key.error(), "ecdh generate failed: {}", key.error()));
    co_return out;
  }
  auto secret = x25519SharedSecret(key->priv.get(), hello->ClientPub);
  if (!secret.ok()) {
    fail(wrapf(secret.error(), "ecdh failed: {}", secret.error()));
    co_return out;
  }
  auto bases = deriveSessionDirectionalBases(seed, *secret, hello->Nonce);
  // Both are last used in the derivation above, so they are wiped before its result is looked at.
  OPENSSL_cleanse(secret->data(), secret->size());
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!bases.ok()) {
    fail(wrapf(bases.error(), "derive session keys failed: {}", bases.error()));
    co_return out;
  }
  keyWiper wipeSession{*bases};
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = key->pub;
  sh.SelectedFeats = hello->Features & KIPFeatAll;
  // Still goes out under the seed's keys, because the client can derive the session keys only from
  // the public key in this message. The Rekey below must therefore come after it.
  if (auto st = co_await WriteKIPMessage(rc.get(), KIPTypeServerHello, sh.EncodePayload()); !st.ok()) {
    fail(wrapf(st.error(), "write server hello failed: {}", st.error()));
    co_return out;
  }
  // The server passes s2c first, the reverse of the client's call.
  if (auto st = co_await rc->Rekey(bases->s2c, bases->c2s); !st.ok()) {
    fail(wrapf(st.error(), "rekey failed: {}", st.error()));
    co_return out;
  }
  // Left until nothing can fail any more, because the refusals above hand out the recording. It
  // also ends the cost of keeping a copy of all further input.
  obfs.reader->StopRecording();
  out.conn = rc;
  out.meta.UserHash = user;
  co_return out;
}

// Waits for the first message that says what the connection is for and skips keep-alive messages
// of the Noop type. That message is consumed, so the caller continues on s.Conn with the data
// behind it. Error returns do not close conn.
awaitable<Result<ServerSession>> ReadServerSession(StreamConnPtr conn, const HandshakeMeta* meta) {
  if (!conn) co_return errorf("nil conn");
  for (;;) {
    auto msg = co_await ReadKIPMessage(conn.get());
    if (!msg.ok()) co_return msg.error();
    if (msg->Type == KIPTypeNoop) continue;
    ServerSession s;
    s.Conn = conn;
    // Without meta the session simply has an empty user hash.
    s.UserHash = meta ? meta->UserHash : "";
    switch (msg->Type) {
      // Only this kind carries a target address; the two below leave Target empty.
      case KIPTypeOpenTCP: {
        auto target = DecodeAddressBytes(msg->Payload);
        if (!target.ok()) co_return wrapf(target.error(), "decode target address failed: {}", target.error());
        s.Type = SessionType::TCP;
        s.Target = std::move(*target);
        co_return s;
      }
      case KIPTypeStartMux:
        s.Type = SessionType::Multiplex;
        co_return s;
      case KIPTypeStartUoT:
        s.Type = SessionType::UoT;
        co_return s;
      default:
        co_return errorf("unknown kip message: {}", msg->Type);
    }
  }
}

}  // namespace krav::transport::sudoku
