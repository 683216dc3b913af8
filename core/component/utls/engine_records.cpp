// The engine's record layer: reading, opening and sealing records, alerts,
// and the handshake messages carried in them.
#include "component/utls/engine_impl.hpp"

#include <algorithm>

namespace krav::component::utls {

// Appends one read of at most kReadChunk bytes to `in`. inOff marks how much readRecord has
// already consumed; that prefix is dropped here, at once when nothing else is left, otherwise only
// after it passes kReadChunk, so that small records do not cause a move each time. Views into `in`
// do not survive this call.
awaitable<Status> UConn::Impl::fillIn() {
  if (inOff > 0 && inOff == in.size()) {
    in.clear();
    inOff = 0;
  } else if (inOff > kReadChunk) {
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inOff));
    inOff = 0;
  }
  size_t at = in.size();
  in.resize(at + kReadChunk);
  auto r = co_await raw->Read(std::span<uint8_t>(in.data() + at, kReadChunk));
  if (!r) {
    in.resize(at);
    // Leftover bytes belong to a record that never completed, so an end of stream here is a
    // truncation and must not look like an orderly close.
    if (r.error().Is(ErrEof()) && inOff < in.size()) co_return Error::New("unexpected EOF");
    co_return r.error();
  }
  in.resize(at + *r);
  co_return Status{};
}

awaitable<Result<OpenedRecord>> UConn::Impl::readRecord() {
  for (;;) {
    size_t maxLen = readCipher ? (version == tls::VersionTLS13 ? kMaxCiphertext13 : kMaxCiphertext12)
                               : kMaxPlaintext;
    auto h = ParseRecordHeader(std::span<const uint8_t>(in).subspan(inOff), maxLen);
    if (!h) co_return h.error();
    if (*h && in.size() - inOff >= kRecordHeaderSize + (*h)->Length) {
      const RecordHeader header = **h;
      ByteView body(in.data() + inOff + kRecordHeaderSize, header.Length);
      inOff += kRecordHeaderSize + header.Length;
      OpenedRecord rec;
      // ChangeCipherSpec travels in the clear even after TLS 1.3 keys are installed, so it
      // bypasses the cipher.
      if (readCipher && header.Type != ContentType::ChangeCipherSpec) {
        auto opened = readCipher->Open(header, body);
        if (!opened) co_return opened.error();
        rec = std::move(*opened);
      } else {
        rec.Type = header.Type;
        rec.Data.assign(body.begin(), body.end());
      }
      // The type is tested after opening, since TLS 1.3 hides the real one inside the ciphertext.
      if (rec.Type == ContentType::Alert) {
        if (rec.Data.size() != 2) co_return Error::New("tls: invalid alert");
        if (rec.Data[1] == kAlertCloseNotify) {
          gotCloseNotify = true;
          co_return ErrEof();
        }
        if (rec.Data[0] == kAlertLevelWarning && version != tls::VersionTLS13) continue;
        if (rec.Data[1] == kAlertUserCanceled && rec.Data[0] == kAlertLevelWarning) continue;
        co_return RemoteAlertError(rec.Data[1]);
      }
      co_return rec;
    }
    auto f = co_await fillIn();
    if (!f) co_return f.error();
  }
}

awaitable<Status> UConn::Impl::writeRaw(const Bytes& b) {
  auto w = co_await raw->Write(b);
  if (!w) co_return w.error();
  co_return Status{};
}

awaitable<Status> UConn::Impl::writeRecordsLocked(ContentType type, ByteView payload) {
  if (!writeCipher) co_return co_await writeRaw(PlainRecords(type, tls::VersionTLS12, payload));
  Bytes out;
  size_t off = 0;
  // A do-while, so that an empty payload still seals one empty record. With writeLimit 1000, a
  // payload of 2500 bytes becomes records of 1000, 1000 and 500, sent in one write.
  do {
    size_t n = std::min(writeLimit, payload.size() - off);
    auto rec = writeCipher->Seal(type, payload.subspan(off, n));
    if (!rec) co_return rec.error();
    out.insert(out.end(), rec->begin(), rec->end());
    off += n;
  } while (off < payload.size());
  co_return co_await writeRaw(out);
}

awaitable<Status> UConn::Impl::writeRecords(ContentType type, ByteView payload) {
  // The lock covers sealing and sending together: TLS numbers records implicitly, so they must
  // reach the wire in the order they were sealed.
  auto guard = co_await writeMu.Lock();
  co_return co_await writeRecordsLocked(type, payload);
}

// Sends at fatal level except for the two closing notices. The write's result is dropped, so a
// caller learns nothing of a failed send.
awaitable<void> UConn::Impl::sendAlert(uint8_t desc) {
  Bytes a = {kAlertLevelFatal, desc};
  if (desc == kAlertCloseNotify || desc == kAlertUserCanceled) a[0] = kAlertLevelWarning;
  (void)co_await writeRecords(ContentType::Alert, a);
}

awaitable<Result<HandshakeMessage>> UConn::Impl::ReadHandshake() {
  for (;;) {
    // Messages already buffered come first, as one record may hold several of them and one message
    // may span several records.
    auto m = hs.Next();
    if (!m) co_return m.error();
    if (*m) co_return std::move(**m);
    auto rec = co_await readRecord();
    if (!rec) {
      if (rec.error().Is(ErrEof())) co_return Error::New("tls: connection closed during the handshake");
      co_return rec.error();
    }
    if (rec->Type == ContentType::Handshake) {
      if (rec->Data.empty()) co_return Error::New("tls: empty handshake record");
      hs.Feed(rec->Data);
      continue;
    }
    // TLS 1.3 middlebox compatibility: a plain ChangeCipherSpec is dropped
    // (at most twice: one per ServerHello).
    if (rec->Type == ContentType::ChangeCipherSpec && version != tls::VersionTLS12 && rec->Data.size() == 1 &&
        rec->Data[0] == 1 && !hs.Pending() && ++ccsSkipped <= 2)
      continue;
    co_return Error::New("tls: unexpected message");
  }
}

awaitable<Status> UConn::Impl::ReadChangeCipherSpec() {
  // Bytes left over were received under the old key and must not be joined to data read under the
  // next one.
  if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
  auto rec = co_await readRecord();
  if (!rec) co_return rec.error();
  if (rec->Type != ContentType::ChangeCipherSpec || rec->Data.size() != 1 || rec->Data[0] != 1)
    co_return Error::New("tls: unexpected message");
  co_return Status{};
}

awaitable<Status> UConn::Impl::WriteHandshake(ByteView message) {
  co_return co_await writeRecords(ContentType::Handshake, message);
}

awaitable<Status> UConn::Impl::WriteChangeCipherSpec() {
  auto guard = co_await writeMu.Lock();
  sentCCS = true;
  // Written raw, past writeCipher: the six bytes are a full record with type 20, version 3.3,
  // length 1 and body 1.
  const Bytes ccs = {20, 3, 3, 0, 1, 1};
  co_return co_await writeRaw(ccs);
}

// Picks the alert from the wording of the error, so rewording a message elsewhere can change what
// the peer receives. The first match wins: "tls: invalid server finished hash" has "invalid" but
// no "message", so it is not a decode error and becomes a decrypt error through "finished".
uint8_t UConn::Impl::AlertFor(const Error& e) {
  if (e.Is(ErrECHRejected())) return kAlertECHRequired;
  if (e.Is(ErrECHConfirmationLost())) return kAlertIllegalParameter;
  const std::string& t = e.Message();
  if (t.find("verify certificate") != std::string::npos || t.find("certificate fingerprints") != std::string::npos)
    return kAlertBadCertificate;
  if (t.find("invalid") != std::string::npos && t.find("message") != std::string::npos) return kAlertDecodeError;
  if (t.find("bad record MAC") != std::string::npos) return kAlertBadRecordMAC;
  if (t.find("finished") != std::string::npos || t.find("Finished") != std::string::npos) return kAlertDecryptError;
  if (t.find("unexpected") != std::string::npos) return kAlertUnexpectedMessage;
  if (t.find("unsolicited") != std::string::npos) return kAlertUnsupportedExtension;
  if (t.find("version") != std::string::npos) return kAlertProtocolVersion;
  return kAlertHandshakeFailure;
}

}  // namespace krav::component::utls
