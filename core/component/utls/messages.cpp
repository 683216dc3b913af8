/*
 * Cuts the plaintext of handshake records into whole messages, turns message bodies into structs,
 * and frames outgoing bodies. Bytes go in through Feed, and Next hands out one message at a time,
 * whose Body goes to the parser for its Type. Parsers that take fields apart run a MessageCursor
 * over the body and open a nested cursor for each length-prefixed block, testing Empty() where a
 * block must end exactly. The first mismatch ends the parse with a DecodeError, so no half-filled
 * struct is returned. The parsers keep no state between calls; only HandshakeReader does.
 */
#include "component/utls/messages.hpp"

#include "component/utls/hello.hpp"

#include <algorithm>

namespace krav::component::utls {

const std::array<uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};
// The two markers differ only in their last byte, so a comparison has to cover all eight.
const std::array<uint8_t, 8> kDowngradeTLS12 = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
const std::array<uint8_t, 8> kDowngradeTLS11 = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

namespace {

Error DecodeError(const char* what) { return errorf("tls: invalid {} message", what); }

// The protocol name of a server's ALPN extension: exactly one, not empty.
bool ParseALPN(MessageCursor c, std::string& out) {
  // Two nested lengths: the bytes 00 03 02 68 32 give a 3-byte list holding one 2-byte name, "h2".
  // Bytes left in list after the first name mean a second name, which is refused.
  MessageCursor list({}), name({});
  if (!c.Vec(2, list) || !c.Empty()) return false;
  if (!list.Vec(1, name) || !list.Empty() || name.Empty()) return false;
  auto r = name.Rest();
  out.assign(r.begin(), r.end());
  return true;
}

// Records the type as well as testing it. For ServerHello and EncryptedExtensions, seen is the
// message's own ExtensionTypes, so this call is what fills that list in arrival order.
bool Duplicate(std::vector<uint16_t>& seen, uint16_t type) {
  if (std::find(seen.begin(), seen.end(), type) != seen.end()) return true;
  seen.push_back(type);
  return false;
}

}  // namespace

// Appends behind whatever is unread, so a message split over several records completes on a later
// call. The length limit is applied in Next, not here.
void HandshakeReader::Feed(std::span<const uint8_t> data) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

// Yields at most one message per call; since a record may hold several, callers repeat it until it
// returns none. The message owns copies of its bytes, so a later Feed cannot disturb it.
Result<std::optional<HandshakeMessage>> HandshakeReader::Next() {
  size_t left = buf_.size() - off_;
  if (left < 4) return std::optional<HandshakeMessage>();
  const uint8_t* p = buf_.data() + off_;
  // The length is 24-bit big-endian and excludes the 4-byte header: 00 01 02 means a body of 258
  // bytes and 262 bytes in all.
  size_t n = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
  // Tested before waiting for the body, so an oversized message fails once its header is in
  // instead of being buffered. A body of exactly kMaxHandshakeMessage bytes still passes.
  if (n > kMaxHandshakeMessage) return Error::New("tls: handshake message too large");
  // off_ has not moved, so the next call reads the same header again with more data behind it.
  if (left < 4 + n) return std::optional<HandshakeMessage>();
  HandshakeMessage m;
  m.Type = p[0];
  m.Raw.assign(p, p + 4 + n);
  m.Body.assign(p + 4, p + 4 + n);
  off_ += 4 + n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > (1 << 16)) {
    // Erasing moves the unread tail to the front, so it waits until over 65536 bytes are consumed.
    // It invalidates p, which is why m is filled first.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  return std::optional<HandshakeMessage>(std::move(m));
}

Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> body) {
  ServerHelloMsg m;
  MessageCursor c(body);
  std::span<const uint8_t> random;
  // The session id's length byte could announce up to 255 bytes, hence the separate limit of 32.
  // Version, cipher suite and compression method are stored as received, without judging their
  // values.
  if (!c.U16(m.Version) || !c.Bytes(32, random) || !c.VecCopy(1, m.SessionId) || m.SessionId.size() > 32 ||
      !c.U16(m.CipherSuite) || !c.U8(m.CompressionMethod))
    return DecodeError("ServerHello");
  std::copy(random.begin(), random.end(), m.Random.begin());
  // Must be settled before the extensions are read, because key_share and ech have a different
  // form in a HelloRetryRequest.
  m.IsHelloRetryRequest = m.Random == kHelloRetryRequestRandom;
  if (c.Empty()) return m;  // no extensions at all (TLS 1.2)
  MessageCursor exts({});
  if (!c.Vec(2, exts) || !c.Empty()) return DecodeError("ServerHello");
  while (!exts.Empty()) {
    uint16_t type;
    MessageCursor e({});
    if (!exts.U16(type) || !exts.Vec(2, e)) return DecodeError("ServerHello");
    if (Duplicate(m.ExtensionTypes, type)) return DecodeError("ServerHello");
    switch (type) {
      // The server's form is a single version, not the list a client sends.
      case kExtSupportedVersions:
        if (!e.U16(m.SupportedVersion) || !e.Empty()) return DecodeError("ServerHello");
        break;
      case kExtKeyShare:
        m.HasKeyShare = true;
        // A HelloRetryRequest names only a group (2 bytes); a ServerHello adds a length-prefixed
        // share, so a 32-byte share makes a 36-byte extension.
        if (m.IsHelloRetryRequest) {
          if (!e.U16(m.KeyShareGroup) || !e.Empty()) return DecodeError("ServerHello");
        } else {
          if (!e.U16(m.KeyShareGroup) || !e.VecCopy(2, m.KeyShareData) || !e.Empty() || m.KeyShareData.empty())
            return DecodeError("ServerHello");
        }
        break;
      case kExtCookie:
        // An empty cookie is refused, so an empty Cookie field means the extension was absent.
        if (!e.VecCopy(2, m.Cookie) || !e.Empty() || m.Cookie.empty()) return DecodeError("ServerHello");
        break;
      case kExtExtendedMasterSecret:
        if (!e.Empty()) return DecodeError("ServerHello");
        m.ExtendedMasterSecret = true;
        break;
      case kExtRenegotiationInfo:
        // The contents may be empty (a body of the single byte 00), so presence is told by
        // SecureRenegotiation, not by the size of RenegotiationInfo.
        if (!e.VecCopy(1, m.RenegotiationInfo) || !e.Empty()) return DecodeError("ServerHello");
        m.SecureRenegotiation = true;
        break;
      case kExtSessionTicket:
        if (!e.Empty()) return DecodeError("ServerHello");
        m.TicketSupported = true;
        break;
      case kExtStatusRequest:
        if (!e.Empty()) return DecodeError("ServerHello");
        m.OCSPStapling = true;
        break;
      case kExtALPN:
        if (!ParseALPN(e, m.ALPNProtocol)) return DecodeError("ServerHello");
        m.HasALPN = true;
        break;
      case kExtPreSharedKey:
        m.HasPreSharedKey = true;
        break;
      // Outside a HelloRetryRequest the contents are skipped, though the type is already in
      // ExtensionTypes.
      case kExtECH:
        if (m.IsHelloRetryRequest) {
          if (!e.Copy(8, m.ECHConfirmation) || !e.Empty()) return DecodeError("ServerHello");
        }
        break;
      default:
        break;  // the engine checks that only offered extensions came back
    }
  }
  return m;
}

Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(std::span<const uint8_t> body) {
  EncryptedExtensionsMsg m;
  MessageCursor c(body), exts({});
  // Unlike in ServerHello, the extension block is mandatory: a body of 00 00 is valid, an empty
  // body is not.
  if (!c.Vec(2, exts) || !c.Empty()) return DecodeError("EncryptedExtensions");
  while (!exts.Empty()) {
    uint16_t type;
    MessageCursor e({});
    if (!exts.U16(type) || !exts.Vec(2, e)) return DecodeError("EncryptedExtensions");
    if (Duplicate(m.ExtensionTypes, type)) return DecodeError("EncryptedExtensions");
    switch (type) {
      case kExtALPN:
        if (!ParseALPN(e, m.ALPNProtocol)) return DecodeError("EncryptedExtensions");
        m.HasALPN = true;
        break;
      case kExtEarlyData:
        if (!e.Empty()) return DecodeError("EncryptedExtensions");
        m.EarlyData = true;
        break;
      case kExtRecordSizeLimit:
        // The minimum of 64 also keeps 0 free to mean that the extension was absent.
        if (!e.U16(m.RecordSizeLimit) || !e.Empty() || m.RecordSizeLimit < 64) return DecodeError("EncryptedExtensions");
        break;
      case kExtECH: {
        // Kept as raw bytes, including any inner length prefix; nothing in it is parsed here.
        auto r = e.Rest();
        if (r.empty()) return DecodeError("EncryptedExtensions");
        m.ECHRetryConfigs.assign(r.begin(), r.end());
        break;
      }
      default:
        break;
    }
  }
  return m;
}

Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> body, bool tls13) {
  CertificateMsg m;
  MessageCursor c(body);
  if (tls13 && !c.VecCopy(1, m.RequestContext)) return DecodeError("Certificate");
  MessageCursor list({});
  // An empty list parses successfully, so callers must check Certificates before taking its first
  // entry. An entry with empty data is an error.
  if (!c.Vec(3, list) || !c.Empty()) return DecodeError("Certificate");
  while (!list.Empty()) {
    CertificateEntry entry;
    if (!list.VecCopy(3, entry.Data) || entry.Data.empty()) return DecodeError("Certificate");
    if (tls13) {
      MessageCursor exts({});
      if (!list.Vec(2, exts)) return DecodeError("Certificate");
      // Declared per entry, because the same extension may appear once on each certificate of the
      // chain.
      std::vector<uint16_t> seen;
      while (!exts.Empty()) {
        uint16_t type;
        MessageCursor e({});
        if (!exts.U16(type) || !exts.Vec(2, e)) return DecodeError("Certificate");
        if (Duplicate(seen, type)) return DecodeError("Certificate");
        if (type == kExtStatusRequest) {
          uint8_t statusType;
          // Status type 1 is OCSP; the response follows with a 3-byte length, as in
          // ParseCertificateStatus.
          if (!e.U8(statusType) || statusType != 1 || !e.VecCopy(3, entry.OCSPStaple) || !e.Empty() ||
              entry.OCSPStaple.empty())
            return DecodeError("Certificate");
        } else if (type == kExtSCT) {
          MessageCursor scts({});
          if (!e.Vec(2, scts) || !e.Empty() || scts.Empty()) return DecodeError("Certificate");
          while (!scts.Empty()) {
            std::vector<uint8_t> sct;
            if (!scts.VecCopy(2, sct) || sct.empty()) return DecodeError("Certificate");
            entry.SignedCertificateTimestamps.push_back(std::move(sct));
          }
        }
      }
    }
    m.Certificates.push_back(std::move(entry));
  }
  return m;
}

Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> body) {
  CertificateVerifyMsg m;
  MessageCursor c(body);
  if (!c.U16(m.SignatureScheme) || !c.VecCopy(2, m.Signature) || !c.Empty() || m.Signature.empty())
    return DecodeError("CertificateVerify");
  return m;
}

Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> body, bool tls13) {
  CertificateRequestMsg m;
  MessageCursor c(body);
  // Takes the cursor by value, so the caller's position does not move. The evenness test up front
  // guarantees that each U16 in the loop succeeds: 00 04 04 03 08 04 yields 0x0403 and 0x0804.
  auto schemes = [&](MessageCursor e) {
    MessageCursor list({});
    if (!e.Vec(2, list) || !e.Empty() || list.Empty() || list.Left() % 2 != 0) return false;
    while (!list.Empty()) {
      uint16_t s;
      list.U16(s);
      m.SignatureSchemes.push_back(s);
    }
    return true;
  };
  // The list of names may be empty, but a name in it may not.
  auto authorities = [&](MessageCursor e) {
    MessageCursor list({});
    if (!e.Vec(2, list) || !e.Empty()) return false;
    while (!list.Empty()) {
      std::vector<uint8_t> dn;
      if (!list.VecCopy(2, dn) || dn.empty()) return false;
      m.CertificateAuthorities.push_back(std::move(dn));
    }
    return true;
  };
  if (tls13) {
    MessageCursor exts({});
    if (!c.VecCopy(1, m.RequestContext) || !c.Vec(2, exts) || !c.Empty()) return DecodeError("CertificateRequest");
    std::vector<uint16_t> seen;
    while (!exts.Empty()) {
      uint16_t type;
      MessageCursor e({});
      if (!exts.U16(type) || !exts.Vec(2, e)) return DecodeError("CertificateRequest");
      if (Duplicate(seen, type)) return DecodeError("CertificateRequest");
      if (type == 13 && !schemes(e)) return DecodeError("CertificateRequest");
      if (type == 47 && !authorities(e)) return DecodeError("CertificateRequest");
    }
    // schemes() refuses an empty list, so this catches a request without extension 13, which TLS
    // 1.3 requires.
    if (m.SignatureSchemes.empty()) return DecodeError("CertificateRequest");
    return m;
  }
  if (!c.VecCopy(1, m.CertificateTypes)) return DecodeError("CertificateRequest");
  std::span<const uint8_t> r = c.Rest();
  // signature_algorithms, then the CA names, each with a 2-byte length.
  MessageCursor all(r);
  MessageCursor list({});
  // schemes() cannot serve here: it demands that the cursor end with the list, while in TLS 1.2
  // the CA names follow. authorities(all) then makes sure that they end the message.
  if (!all.Vec(2, list) || list.Empty() || list.Left() % 2 != 0) return DecodeError("CertificateRequest");
  while (!list.Empty()) {
    uint16_t s;
    list.U16(s);
    m.SignatureSchemes.push_back(s);
  }
  if (!authorities(all)) return DecodeError("CertificateRequest");
  return m;
}

Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> body) {
  ServerKeyExchangeMsg m;
  MessageCursor c(body);
  uint8_t curveType;
  // Curve type 3 is a named curve, the one form accepted; explicit curve parameters fail here.
  if (!c.U8(curveType) || curveType != 3 || !c.U16(m.Group) || !c.VecCopy(1, m.PublicKey) || m.PublicKey.empty())
    return DecodeError("ServerKeyExchange");
  // Has to be taken before the scheme is read, as it counts the bytes consumed so far. With a
  // 32-byte key that is 1 + 2 + 1 + 32 = 36. The bytes are copied as sent because the signature
  // covers them.
  size_t paramsLen = body.size() - c.Left();
  m.Params.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  if (!c.U16(m.SignatureScheme) || !c.VecCopy(2, m.Signature) || !c.Empty() || m.Signature.empty())
    return DecodeError("ServerKeyExchange");
  return m;
}

Status ParseServerHelloDone(std::span<const uint8_t> body) {
  if (!body.empty()) return DecodeError("ServerHelloDone");
  return Status{};
}

Status ParseNewSessionTicket13(std::span<const uint8_t> body) {
  MessageCursor c(body), nonce({}), ticket({}), exts({});
  std::span<const uint8_t> lifetime, ageAdd;
  // The nonce may be empty but the ticket may not, and the extensions are checked only as one
  // block.
  if (!c.Bytes(4, lifetime) || !c.Bytes(4, ageAdd) || !c.Vec(1, nonce) || !c.Vec(2, ticket) ||
      ticket.Empty() || !c.Vec(2, exts) || !c.Empty())
    return DecodeError("NewSessionTicket");
  return Status{};
}

Status ParseNewSessionTicket12(std::span<const uint8_t> body) {
  MessageCursor c(body), ticket({});
  std::span<const uint8_t> lifetime;
  // An empty ticket is accepted here, unlike in the TLS 1.3 form.
  if (!c.Bytes(4, lifetime) || !c.Vec(2, ticket) || !c.Empty()) return DecodeError("NewSessionTicket");
  return Status{};
}

Result<std::vector<uint8_t>> ParseCertificateStatus(std::span<const uint8_t> body) {
  MessageCursor c(body);
  uint8_t type;
  std::vector<uint8_t> resp;
  if (!c.U8(type) || type != 1 || !c.VecCopy(3, resp) || !c.Empty() || resp.empty())
    return DecodeError("CertificateStatus");
  return resp;
}

Result<bool> ParseKeyUpdate(std::span<const uint8_t> body) {
  // 0 gives false and 1 gives true; both are valid messages, so callers must tell a false value
  // from an error.
  if (body.size() != 1 || body[0] > 1) return DecodeError("KeyUpdate");
  return body[0] == 1;
}

// Writes the header that Next reads: a 300-byte body gets the length 00 01 2C. The body must be
// shorter than 2^24 bytes, since only the low three bytes of its size are written.
std::vector<uint8_t> MarshalHandshake(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(4 + body.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(body.size() >> 16));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace krav::component::utls
