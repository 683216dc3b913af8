/*
 * Runs the server handshake over a stream and then carries application data over TLS 1.3 records.
 * Accept13 drives ServerHandshake13 and passes its ciphers, secrets and leftover input to
 * ServerConn13. Read pulls records through readRecord, buffers their plaintext, and handles alerts
 * and key updates on the way. Data, alerts and KeyUpdate replies go out through writeLocked with
 * writeMu_ held, which keeps sealing order equal to wire order. writeClosed_ is set under that
 * lock before a closing alert, so nothing follows it.
 */
#include "component/utls/server_conn.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace krav::component::utls {

namespace {

// Larger than the biggest protected record with its header (5 + 16640 = 16645 bytes), so one read
// can bring in a whole record.
constexpr size_t kServerReadChunk = 16 * 1024 + 512;
// Records that carry no application data (empty ones, KeyUpdates) are
// bounded between two that do.
constexpr int kMaxIdleRecords13 = 32;

}  // namespace

// Takes a hello already read from raw, plus any bytes that came after it. Only failures of the
// handshake itself are answered with an alert; when reading or writing raw fails, that error is
// returned at once. The function doesn't call Close on raw in any case.
awaitable<Result<ServerConn13Ptr>> Accept13(StreamConnPtr raw, std::vector<uint8_t> hello, std::vector<uint8_t> rest,
                                            ServerConfig13 config) {
  ServerHandshake13 hs(std::move(config));
  Error failed;
  auto flight = hs.Start(hello);
  if (flight) {
    auto w = co_await raw->Write(*flight);
    if (!w) co_return w.error();
    // The bytes already in hand go first, because waiting on the stream for them could block
    // forever.
    auto done = hs.Feed(rest);
    std::vector<uint8_t> buf(kServerReadChunk);
    while (done && !*done) {
      auto n = co_await raw->Read(buf);
      if (!n) {
        if (n.error().Is(ErrEof())) co_return Error::New("tls: connection closed during the handshake");
        co_return n.error();
      }
      done = hs.Feed(std::span<const uint8_t>(buf.data(), *n));
    }
    if (done) co_return std::make_shared<ServerConn13>(raw, hs.Take());
    failed = done.error();
  } else {
    failed = flight.error();
  }
  Bytes alert = hs.AlertRecord(failed);
  if (!alert.empty()) (void)co_await raw->Write(alert);
  co_return failed;
}

ServerConn13::ServerConn13(StreamConnPtr raw, Established13 s)
    : raw_(std::move(raw)),
      suite_(s.Suite),
      read_(std::move(s.Read)),
      write_(std::move(s.Write)),
      clientTraffic_(std::move(s.ClientTraffic)),
      serverTraffic_(std::move(s.ServerTraffic)),
      alpn_(std::move(s.ALPN)),
      serverName_(std::move(s.ServerName)),
      in_(std::move(s.RawInput)) {}

// Wipes the current secrets, since each later generation of traffic keys can be derived from them.
ServerConn13::~ServerConn13() {
  OPENSSL_cleanse(clientTraffic_.data(), clientTraffic_.size());
  OPENSSL_cleanse(serverTraffic_.data(), serverTraffic_.size());
}

tls::ConnectionState ServerConn13::ConnectionState() const {
  tls::ConnectionState st;
  st.Version = 0x0304;
  st.HandshakeComplete = true;
  st.CipherSuite = suite_ ? suite_->ID : 0;
  st.NegotiatedProtocol = alpn_;
  st.ServerName = serverName_;
  return st;
}

// Hands over decrypted bytes that Read hasn't delivered yet and empties the buffer. They come
// before anything TakeRawInput returns.
std::vector<uint8_t> ServerConn13::TakePlaintext() {
  std::vector<uint8_t> out(app_.begin() + static_cast<std::ptrdiff_t>(std::min(appOff_, app_.size())), app_.end());
  app_.clear();
  appOff_ = 0;
  return out;
}

// Returns received bytes not yet opened, which may end in the middle of a record. Once taken they
// no longer reach readRecord.
std::vector<uint8_t> ServerConn13::TakeRawInput() {
  std::vector<uint8_t> out(in_.begin() + static_cast<std::ptrdiff_t>(std::min(inOff_, in_.size())), in_.end());
  in_.clear();
  inOff_ = 0;
  return out;
}

// Opens the next whole record, reading more only when in_ doesn't hold one. body points into in_,
// so Open must finish before the buffer is erased or resized.
awaitable<Result<OpenedRecord>> ServerConn13::readRecord() {
  for (;;) {
    auto h = ParseRecordHeader(ByteView(in_).subspan(inOff_), kMaxCiphertext13);
    if (!h) co_return h.error();
    if (*h && in_.size() - inOff_ >= kRecordHeaderSize + (*h)->Length) {
      const RecordHeader header = **h;
      ByteView body(in_.data() + inOff_ + kRecordHeaderSize, header.Length);
      inOff_ += kRecordHeaderSize + header.Length;
      // Every record is protected now (Open refuses other outer types).
      auto rec = read_->Open(header, body);
      if (!rec) co_return rec.error();
      co_return std::move(*rec);
    }
    // Room for one more chunk; what was consumed goes first.
    if (inOff_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inOff_));
      inOff_ = 0;
    }
    size_t at = in_.size();
    in_.resize(at + kServerReadChunk);
    // The read writes straight into in_ across a suspension. Nothing else may touch in_ meanwhile,
    // so there can be only one reader at a time.
    auto n = co_await raw_->Read(std::span<uint8_t>(in_.data() + at, kServerReadChunk));
    if (!n) {
      in_.resize(at);
      // Consumed records were erased above, so leftover bytes mean the stream ended inside a
      // record. With none left, the plain end of stream is passed on.
      if (n.error().Is(ErrEof()) && !in_.empty()) co_return Error::New("unexpected EOF");
      co_return n.error();
    }
    in_.resize(at + *n);
  }
}

awaitable<Result<size_t>> ServerConn13::Read(std::span<uint8_t> b) {
  // Failures other than end of stream are kept and returned again, as the record sequence can't be
  // resumed after one.
  if (readFailed_) co_return readFailed_;
  if (b.empty()) co_return size_t{0};
  for (int idle = 0;; ++idle) {
    if (appOff_ < app_.size()) {
      size_t n = std::min(b.size(), app_.size() - appOff_);
      std::memcpy(b.data(), app_.data() + appOff_, n);
      appOff_ += n;
      co_return n;
    }
    if (gotCloseNotify_) co_return ErrEof();
    Error failed;
    // idle counts records within this call: 33 without data are accepted (0 to 32), and the next
    // round fails.
    if (idle > kMaxIdleRecords13) {
      failed = Error::New("tls: too many records without data");
    } else if (auto rec = co_await readRecord(); !rec) {
      failed = rec.error();
    } else if (rec->Type == ContentType::ApplicationData) {
      // A partly received KeyUpdate is waiting in post_, and its remaining bytes must come before
      // any other record type.
      if (!post_.empty()) {
        failed = Error::New("tls: handshake message split across application data");
      } else {
        app_ = std::move(rec->Data);
        appOff_ = 0;
        // The loop's increment turns -1 into 0, and the next round delivers the data. An empty
        // record leaves the count running.
        if (!app_.empty()) idle = -1;
        continue;
      }
    } else if (rec->Type == ContentType::Alert) {
      if (rec->Data.size() != 2) {
        failed = Error::New("tls: invalid alert");
      } else if (rec->Data[1] == kAlertCloseNotify) {
        gotCloseNotify_ = true;
        co_return ErrEof();
      } else if (rec->Data[1] == kAlertUserCanceled && rec->Data[0] == kAlertLevelWarning) {
        continue;
      } else {
        readFailed_ = RemoteAlertError(rec->Data[1]);
        co_return readFailed_;
      }
    } else {
      auto st = co_await onHandshakeData(rec->Data);
      if (st) continue;
      failed = st.error();
    }
    if (!failed.Is(ErrEof())) {
      readFailed_ = failed;
      // The stream's own failures (a reset) get no alert.
      if (failed.Message().starts_with("tls: ")) co_await sendAlert(ServerHandshake13::AlertFor(failed));
    }
    co_return failed;
  }
}

// After the handshake a client may send only KeyUpdate (5 bytes), checked
// as it comes.
awaitable<Status> ServerConn13::onHandshakeData(const Bytes& data) {
  if (data.empty()) co_return Error::New("tls: empty handshake record");
  post_.insert(post_.end(), data.begin(), data.end());
  while (!post_.empty()) {
    if (post_[0] != kTypeKeyUpdate) co_return Error::New("tls: unexpected handshake message after the handshake");
    if (post_.size() >= 4 && (post_[1] != 0 || post_[2] != 0 || post_[3] != 1))
      co_return Error::New("tls: invalid KeyUpdate message");
    // An incomplete message stays in post_ until the next handshake record; its type and length
    // were checked as far as they had come.
    if (post_.size() < 5) co_return Status{};
    auto requested = ParseKeyUpdate(std::span<const uint8_t>(post_).subspan(4, 1));
    if (!requested) co_return requested.error();
    post_.erase(post_.begin(), post_.begin() + 5);
    // A KeyUpdate ends its record: what follows is under the next key.
    if (!post_.empty()) co_return Error::New("tls: handshake message split across a key change");
    // The new read cipher starts at sequence 0 and is in place before the next record is opened.
    // Records already waiting in in_ are still encrypted, so they meet the right key.
    clientTraffic_ = NextTrafficSecret(suite_->Hash, clientTraffic_);
    auto keys = DeriveTrafficKeys(suite_->Hash, clientTraffic_, suite_->KeyLen);
    auto c = RecordCipher::New(0x0304, *suite_, keys.Key, keys.IV);
    if (!c) co_return c.error();
    read_ = std::move(*c);
    if (!*requested) continue;
    // The lock is held from the reply until write_ is replaced. Otherwise another writer could
    // seal data under the old key after the peer had moved to the new one.
    auto guard = co_await writeMu_.Lock();
    if (writeClosed_) continue;
    // The 0 asks for no update in return, which keeps the two sides from answering each other
    // endlessly.
    Bytes msg = MarshalHandshake(kTypeKeyUpdate, Bytes{0});
    // The reply itself still goes out under the old key; only what follows it uses the new one.
    auto w = co_await writeLocked(ContentType::Handshake, msg);
    if (!w) co_return w;
    serverTraffic_ = NextTrafficSecret(suite_->Hash, serverTraffic_);
    auto wk = DeriveTrafficKeys(suite_->Hash, serverTraffic_, suite_->KeyLen);
    auto wc = RecordCipher::New(0x0304, *suite_, wk.Key, wk.IV);
    if (!wc) co_return wc.error();
    write_ = std::move(*wc);
  }
  co_return Status{};
}

// The caller must hold writeMu_ and have checked writeClosed_. Payload is cut at 16384 bytes, so
// 40000 bytes become records of 16384, 16384 and 7232, sent in one write. The loop runs at least
// once, so an empty payload still makes one record.
awaitable<Status> ServerConn13::writeLocked(ContentType type, ByteView payload) {
  Bytes out;
  size_t off = 0;
  do {
    size_t n = std::min(kMaxPlaintext, payload.size() - off);
    auto rec = write_->Seal(type, payload.subspan(off, n));
    if (!rec) co_return rec.error();
    out.insert(out.end(), rec->begin(), rec->end());
    off += n;
  } while (off < payload.size());
  auto w = co_await raw_->Write(out);
  if (!w) co_return w.error();
  co_return Status{};
}

awaitable<void> ServerConn13::sendAlert(uint8_t desc) {
  // At most one alert goes out. CloseNotify sets the same flag, so a read failing afterwards stays
  // silent.
  if (alertSent_.exchange(true)) co_return;
  auto guard = co_await writeMu_.Lock();
  if (writeClosed_) co_return;
  writeClosed_ = true;
  Bytes a = {kAlertLevelFatal, desc};
  (void)co_await writeLocked(ContentType::Alert, a);
}

// Holds the lock across all slices, so concurrent writes don't interleave. With 300000 bytes the
// slices are 262144 and 37856. An error midway doesn't tell how much was already sent.
awaitable<Result<size_t>> ServerConn13::Write(std::span<const uint8_t> b) {
  auto guard = co_await writeMu_.Lock();
  if (writeClosed_) co_return Error::New("tls: use of closed connection");
  if (b.empty()) co_return size_t{0};
  // Big writes go out in slices so the buffer of sealed records stays small.
  constexpr size_t kSlice = 16 * kMaxPlaintext;
  for (size_t off = 0; off < b.size(); off += kSlice) {
    auto st = co_await writeLocked(ContentType::ApplicationData, b.subspan(off, std::min(kSlice, b.size() - off)));
    if (!st) co_return st.error();
  }
  co_return b.size();
}

// Ends the sending side only: later Write calls fail while Read still works. A repeated call
// succeeds without sending anything.
awaitable<Status> ServerConn13::CloseNotify() {
  auto guard = co_await writeMu_.Lock();
  if (writeClosed_) co_return Status{};
  writeClosed_ = true;
  alertSent_.store(true);
  Bytes a = {kAlertLevelWarning, kAlertCloseNotify};
  co_return co_await writeLocked(ContentType::Alert, a);
}

// Closes the stream without a close_notify; a caller that wants the peer to see an orderly end
// must await CloseNotify first.
Error ServerConn13::Close() { return raw_->Close(); }

// The shared pointer is taken by value so the connection outlives the detached coroutine's
// suspensions. The stream is closed even if the alert couldn't be sent.
awaitable<void> ServerConn13::closeAfterNotify(std::shared_ptr<ServerConn13> c) {
  (void)co_await c->CloseNotify();
  (void)c->raw_->Close();
}

Error ServerConn13::CloseWrite() {
  // Returns before the alert is sent, so its outcome isn't reported. shared_from_this needs the
  // object to be owned by a shared_ptr, as Accept13 makes it.
  Spawn(closeAfterNotify(shared_from_this()), "tls close_notify");
  return Error{};
}

}  // namespace krav::component::utls
