/*
 * Runs the key exchange in memory, so that each hello becomes a byte string another protocol can
 * carry. The client state encodes its hello into RequestPayload, later decodes the answer with
 * ProcessResponse and keeps the session keys. The server tries its candidate tables on the
 * payload, derives the same keys and encodes its answer into ResponsePayload. Both hellos travel
 * under keys derived from the seed alone, and WrapConn then puts a new codec and record layer with
 * the session keys on the real stream. On the client, WrapConn works only after ProcessResponse
 * has succeeded. The callbacks given to the tunnel share ownership of the state, which keeps the
 * keys alive between the two steps.
 */
#include "transport/sudoku/early.hpp"

#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>

namespace krav::transport::sudoku {

namespace {

// Reads a fixed byte string, then the end of the stream; keeps what is
// written. Only ever driven by coroutines that complete without waiting.
class earlyMemoryConn final : public StreamConn {
 public:
  explicit earlyMemoryConn(std::span<const uint8_t> in = {}) : in_(in.begin(), in.end()) {}
  // May return less than the message: 10 stored bytes read through a 4-byte buffer come as 4, 4
  // and 2, then the end of the stream.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Running out is an error at once instead of a wait, so a truncated payload ends the read and
    // earlyRunNow can return.
    if (off_ == in_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  // Takes the whole buffer in one call, so writers above it have no partial write to repeat.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written_.insert(written_.end(), b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  // There is no peer behind this connection, so both addresses are null.
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  const std::vector<uint8_t>& Written() const { return written_; }

 private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  std::vector<uint8_t> written_;
};

// The memory connection's coroutines never wait on anything outside: run
// one to its end on a loop of its own, on the calling thread.
template <class T>
T earlyRunNow(awaitable<T> op) {
  // Blocks the caller until op has finished. The handler writes to locals by reference, which
  // holds because run() returns before they go out of scope.
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr ep, T v) {
    if (ep) failed = ep;
    else out.emplace(std::move(v));
  });
  io.run();
  // An exception inside the coroutine reaches the caller as if op had been a plain call. Without
  // one, the handler has filled out, so it can be dereferenced.
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

// Overwrites both keys on each way out of the scope, through a call the compiler does not drop. It
// holds references, so it has to be declared after the key vectors and die before them.
struct earlyKeyWiper {
  std::vector<uint8_t>& a;
  std::vector<uint8_t>& b;
  ~earlyKeyWiper() {
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
  }
};

// Sends one message under the seed's keys. codec is only pointed to, so it has to outlive the
// coroutine; earlyRunNow ensures that by finishing before it returns. The payload is taken by
// value and lives in the coroutine's frame.
awaitable<Status> earlyWriteHello(StreamConnPtr obfs, const EarlyCodecConfig* codec, bool client, uint8_t type,
                                  std::vector<uint8_t> payload) {
  auto psk = derivePSKDirectionalBases(codec->PSK);
  earlyKeyWiper wipe{psk.c2s, psk.s2c};
  // The client passes c2s first and the server s2c first, so that what one end writes is opened
  // with the same key at the other. Swapping the pair on one side only makes the hellos
  // unreadable.
  auto rc = client ? NewRecordConn(obfs, codec->Codec.AEADMethod, psk.c2s, psk.s2c)
                   : NewRecordConn(obfs, codec->Codec.AEADMethod, psk.s2c, psk.c2s);
  const std::string side = client ? "client" : "server";
  if (!rc.ok()) co_return wrapf(rc.error(), "{} early crypto setup failed: {}", side, rc.error());
  if (auto st = co_await WriteKIPMessage(rc->get(), type, payload); !st.ok())
    co_return wrapf(st.error(), "write early {} hello failed: {}", side, st.error());
  co_return Status();
}

// The counterpart of earlyWriteHello, with the same key order for each side. The record connection
// lasts for this one message only, as the stream itself gets its own in WrapConn.
awaitable<Result<KIPMessage>> earlyReadHello(StreamConnPtr obfs, const EarlyCodecConfig* codec, bool client) {
  auto psk = derivePSKDirectionalBases(codec->PSK);
  earlyKeyWiper wipe{psk.c2s, psk.s2c};
  auto rc = client ? NewRecordConn(obfs, codec->Codec.AEADMethod, psk.c2s, psk.s2c)
                   : NewRecordConn(obfs, codec->Codec.AEADMethod, psk.s2c, psk.c2s);
  if (!rc.ok()) {
    // ProcessResponse recognises this error by its opening words, so the two texts have to change
    // together.
    if (client) co_return wrapf(rc.error(), "client early crypto setup failed: {}", rc.error());
    co_return rc.error();
  }
  co_return co_await ReadKIPMessage(rc->get());
}

}  // namespace

// Copies just the four fields the coding needs. Key and tables are left out of Codec: the seed
// travels in PSK and the table is passed separately.
EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string psk) {
  EarlyCodecConfig c;
  c.PSK = std::move(psk);
  c.Codec.AEADMethod = cfg.AEADMethod;
  c.Codec.PaddingMin = cfg.PaddingMin;
  c.Codec.PaddingMax = cfg.PaddingMax;
  c.Codec.EnablePureDownlink = cfg.EnablePureDownlink;
  return c;
}

// Builds the request and keeps what is needed to understand the answer: the private key, the
// nonce, the codec settings and the table. Nothing is sent; the caller delivers RequestPayload.
Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(EarlyCodecConfig codec, TablePtr table, uint32_t hint,
                                                              bool hasHint, const KIPUserHash& user, uint32_t feats) {
  if (!table) return errorf("nil table");
  auto s = std::make_shared<EarlyClientState>();
  auto key = generateX25519();
  if (!key.ok()) return wrapf(key.error(), "ecdh generate failed: {}", key.error());
  s->key_ = std::move(*key);
  if (RAND_bytes(s->nonce_.data(), int(s->nonce_.size())) != 1) {
    Error cause = errorf("random source failed");
    return wrapf(cause, "nonce generate failed: {}", cause);
  }
  // Stored before the hello is written, because the writer is given a pointer to the state's own
  // copy.
  s->codec_ = std::move(codec);
  s->table_ = std::move(table);
  auto hello = newKIPClientHello(user, s->nonce_, s->key_.pub, feats, hint, hasHint).EncodePayload();
  auto mem = std::make_shared<earlyMemoryConn>();
  auto obfs = buildClientObfsConn(mem, s->codec_.Codec, s->table_);
  if (auto st = earlyRunNow(earlyWriteHello(obfs, &s->codec_, true, KIPTypeClientHello, std::move(hello))); !st.ok())
    return st.error();
  // The memory connection has collected the complete coded hello by now, since earlyRunNow returns
  // only once the write is done.
  s->RequestPayload = mem->Written();
  return s;
}

// Decodes the server's hello with a fresh codec over the response bytes, checks that it belongs to
// this request and derives the session keys. On a failure the keys are not stored and Ready() does
// not change.
Status EarlyClientState::ProcessResponse(std::span<const uint8_t> response) {
  auto mem = std::make_shared<earlyMemoryConn>(response);
  auto obfs = buildClientObfsConn(mem, codec_.Codec, table_);
  auto msg = earlyRunNow(earlyReadHello(obfs, &codec_, true));
  if (!msg.ok()) {
    // Setup errors already carry their own context; the others gain the "read early server hello"
    // prefix.
    if (msg.error().Message().starts_with("client early crypto setup failed")) return msg.error();
    return wrapf(msg.error(), "read early server hello failed: {}", msg.error());
  }
  if (msg->Type != KIPTypeServerHello) return errorf("unexpected early handshake message: {}", msg->Type);
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh.ok()) return wrapf(sh.error(), "decode early server hello failed: {}", sh.error());
  // The server echoes the client's nonce, which ties the answer to this hello and not to another
  // one under the same seed.
  if (sh->Nonce != nonce_) return errorf("early handshake nonce mismatch");
  auto secret = x25519SharedSecret(key_.priv.get(), sh->ServerPub);
  if (!secret.ok()) return wrapf(secret.error(), "ecdh failed: {}", secret.error());
  auto bases = deriveSessionDirectionalBases(codec_.PSK, *secret, nonce_);
  // Wiped before the result is checked, so the shared secret is cleared whether or not the
  // derivation worked.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!bases.ok()) return wrapf(bases.error(), "derive session keys failed: {}", bases.error());
  c2s_ = std::move(bases->c2s);
  s2c_ = std::move(bases->s2c);
  // Set last, once both keys are in place, because WrapConn takes this flag as proof that they
  // are.
  responseSet_ = true;
  return Status();
}

// The record layer starts directly with the session keys: both hellos went through the tunnel's
// own exchange, so c carries no handshake bytes and needs no Rekey.
Result<StreamConnPtr> EarlyClientState::WrapConn(StreamConnPtr c) const {
  if (!responseSet_) return errorf("early handshake not completed");
  auto obfs = buildClientObfsConn(std::move(c), codec_.Codec, table_);
  auto rc = NewRecordConn(obfs, codec_.Codec.AEADMethod, c2s_, s2c_);
  if (!rc.ok()) return wrapf(rc.error(), "setup client session crypto failed: {}", rc.error());
  return StreamConnPtr(*rc);
}

// Packs the client state into the callbacks the tunnel drives: send RequestPayload, pass the
// answer to HandleResponse, then wrap the stream once Ready. Each callback holds the shared state,
// so it lasts as long as the handshake object or a copy of a callback.
Result<std::shared_ptr<tunnel::ClientEarlyHandshake>> newClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg) {
  auto pick = pickClientTable(cfg);
  if (!pick.ok()) return pick.error();
  auto state = NewEarlyClientState(newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(cfg.Key)), pick->table, pick->hint,
                                   pick->hasHint, kipUserHashFromKey(cfg.Key), KIPFeatAll);
  if (!state.ok()) return state.error();
  auto s = *state;
  auto h = std::make_shared<tunnel::ClientEarlyHandshake>();
  h->RequestPayload = s->RequestPayload;
  h->HandleResponse = [s](std::span<const uint8_t> p) -> Error {
    auto st = s->ProcessResponse(p);
    return st.ok() ? Error() : st.error();
  };
  h->Ready = [s] { return s->Ready(); };
  h->WrapConn = [s](StreamConnPtr c) { return s->WrapConn(std::move(c)); };
  return h;
}

// One attempt with one table. A wrong table normally shows up as a read error, which lets
// ProcessEarlyClientPayload go on to the next candidate.
Result<std::shared_ptr<EarlyServerState>> processEarlyClientPayloadForTable(
    const EarlyCodecConfig& codec, const ReplayAllowFunc& allow, const TablePtr& table,
    const std::vector<TablePtr>& candidates, std::span<const uint8_t> payload, int64_t now) {
  auto mem = std::make_shared<earlyMemoryConn>(payload);
  auto obfs = buildServerObfsConn(mem, codec.Codec, table, false);
  auto msg = earlyRunNow(earlyReadHello(obfs.conn, &codec, false));
  if (!msg.ok()) return msg.error();
  if (msg->Type != KIPTypeClientHello) return errorf("unexpected handshake message: {}", msg->Type);
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello.ok()) return hello.error();
  // Freshness is checked before the replay callback, so a stale hello does not reach it. An empty
  // callback turns the replay check off.
  if (auto st = checkHelloFresh(hello->Timestamp, now); !st.ok()) return st.error();
  std::string user = userHashHex(hello->UserHash);
  if (allow && !allow(user, hello->Nonce)) return errorf("replay detected");
  // The table that decoded the hello need not be the one the client asks for in its hint. From
  // here on the answer and the stream use the resolved table.
  auto resolved = ResolveClientHelloTable(table, candidates, *hello);
  if (!resolved.ok()) return wrapf(resolved.error(), "resolve table hint failed: {}", resolved.error());
  auto key = generateX25519();
  if (!key.ok()) return wrapf(key.error(), "ecdh generate failed: {}", key.error());
  auto secret = x25519SharedSecret(key->priv.get(), hello->ClientPub);
  if (!secret.ok()) return wrapf(secret.error(), "ecdh failed: {}", secret.error());
  auto bases = deriveSessionDirectionalBases(codec.PSK, *secret, hello->Nonce);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!bases.ok()) return wrapf(bases.error(), "derive session keys failed: {}", bases.error());
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = key->pub;
  // Only features both ends know survive; other bits the client sent are dropped.
  sh.SelectedFeats = hello->Features & KIPFeatAll;
  auto out = std::make_shared<earlyMemoryConn>();
  // A second memory connection collects the answer, separate from the one that still holds the
  // request.
  auto wobfs = buildServerObfsConn(out, codec.Codec, *resolved, false);
  if (auto st = earlyRunNow(earlyWriteHello(wobfs.conn, &codec, false, KIPTypeServerHello, sh.EncodePayload())); !st.ok())
    return st.error();
  auto s = std::make_shared<EarlyServerState>();
  s->ResponsePayload = out->Written();
  s->UserHash = user;
  s->codec_ = codec;
  s->table_ = *resolved;
  s->c2s_ = std::move(bases->c2s);
  s->s2c_ = std::move(bases->s2c);
  return s;
}

// Tries the candidates in order and returns the first that gives a full exchange. When all fail,
// the error of the first candidate is reported, not that of the last.
Result<std::shared_ptr<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& codec,
                                                                    const ReplayAllowFunc& allow,
                                                                    const std::vector<TablePtr>& candidates,
                                                                    std::span<const uint8_t> payload, int64_t now) {
  if (payload.empty()) return errorf("empty early payload");
  // Also guarantees that the loop runs at least once, so an error is there to return after it.
  if (candidates.empty()) return errorf("no tables configured");
  if (now == 0) now = unixNow();
  Error first;
  for (const auto& t : candidates) {
    auto s = processEarlyClientPayloadForTable(codec, allow, t, candidates, payload, now);
    if (s.ok()) return s;
    if (!first) first = s.error();
  }
  return first;
}

// The mirror of the client's WrapConn: s2c comes first here, and the codec uses the resolved
// table.
Result<StreamConnPtr> EarlyServerState::WrapConn(StreamConnPtr c) const {
  auto obfs = buildServerObfsConn(std::move(c), codec_.Codec, table_, false);
  auto rc = NewRecordConn(obfs.conn, codec_.Codec.AEADMethod, s2c_, c2s_);
  if (!rc.ok()) return wrapf(rc.error(), "setup server session crypto failed: {}", rc.error());
  return StreamConnPtr(*rc);
}

// Prepare can run for many requests: it only reads the captured settings and makes a new state for
// each payload. The state lives on in the returned WrapConn callback.
tunnel::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig codec,
                                                                   std::vector<TablePtr> candidates,
                                                                   ReplayAllowFunc allow) {
  tunnel::TunnelServerEarlyHandshake h;
  h.Prepare = [codec = std::move(codec), candidates = std::move(candidates),
               allow = std::move(allow)](std::span<const uint8_t> p) -> Result<tunnel::PreparedServerEarlyHandshake> {
    // No time is passed, so freshness is judged by the system clock.
    auto s = ProcessEarlyClientPayload(codec, allow, candidates, p);
    if (!s.ok()) return s.error();
    tunnel::PreparedServerEarlyHandshake out;
    out.ResponsePayload = (*s)->ResponsePayload;
    out.UserHash = (*s)->UserHash;
    auto state = *s;
    out.WrapConn = [state](StreamConnPtr c) { return state->WrapConn(std::move(c)); };
    return out;
  };
  return h;
}

}  // namespace krav::transport::sudoku
