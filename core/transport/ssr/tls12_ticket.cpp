// tls1.2_ticket_auth: a resumed TLS 1.2 session in looks only. The hellos
// carry HMAC-SHA1 tags under the plug-in key and a per-proxy client id;
// the client takes the server's answer only when both its tags match.
#include "transport/ssr/obfs.hpp"
#include "transport/ssr/obfs_wire.hpp"

#include <cstring>

namespace krav::transport::ssr::obfs {

namespace {

// The state only moves forward: a Write sends the hello, and the Read that accepts the server's
// answer establishes the session through finish.
constexpr int kFresh = 0, kHelloSent = 1, kEstablished = 8;

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Shared read-only by all connections of one plug-in, so they present the same client id and tag
// with the same key.
struct tls12Ticket {
  Base base;
  std::array<uint8_t, 32> clientID{};
  Bytes tagKey;  // Key followed by the client id

  std::array<uint8_t, 10> tag(std::span<const uint8_t> m) const { return TicketTag(tagKey, m); }
};

// Wraps a connection in the mock handshake. The hello goes out only from Write, so a Write, even
// an empty one, must come before the server can answer. Data written before the answer is packed
// into held_ and leaves with finish; afterwards both directions carry application-data records.
class tls12TicketConn final : public StreamConn {
 public:
  tls12TicketConn(StreamConnPtr c, std::shared_ptr<const tls12Ticket> t) : c_(std::move(c)), t_(std::move(t)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    // Held across the write below, so records leave in the order of the calls and never mix with
    // finish.
    auto g = co_await mu_.Lock();
    if (state_ == kEstablished) {
      out_.clear();
      pack(out_, d);
      auto w = co_await c_->Write(out_);
      if (!w.ok()) co_return w.error();
      co_return d.size();
    }
    if (state_ == kFresh) {
      // The first data is held back, not sent with the hello, yet the call reports it as written.
      if (!d.empty()) pack(held_, d);
      auto hello = clientHello();
      // Set before the write suspends or fails, so a second hello is never sent.
      state_ = kHelloSent;
      auto w = co_await c_->Write(hello);
      if (!w.ok()) co_return w.error();
      co_return d.size();
    }
    if (!d.empty()) {
      pack(held_, d);
      co_return d.size();
    }
    co_return size_t(0);
  }

  // Returns 0 after the handshake, which carries no payload, and also when no whole record has
  // arrived yet.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (decoded_.Has()) co_return decoded_.Take(b);
    if (chunk_.empty()) chunk_.resize(kMaxAnswerHead);
    auto n = co_await c_->Read(chunk_);
    if (!n.ok()) co_return n.error();
    std::span<const uint8_t> chunk(chunk_.data(), *n);
    if (state_ != kEstablished) {
      if (auto st = CheckTicketAnswer(t_->tagKey, chunk); !st.ok()) co_return st.error();
      (void)co_await finish();
      co_return size_t(0);
    }
    under_.insert(under_.end(), chunk.begin(), chunk.end());
    if (auto st = ReadTicketRecords(under_, decoded_.buf); !st.ok()) co_return st.error();
    co_return decoded_.Take(b);
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  struct Pending {
    Bytes buf;
    size_t off = 0;
    bool Has() const { return off < buf.size(); }
    size_t Take(std::span<uint8_t> b) {
      size_t n = std::min(b.size(), buf.size() - off);
      if (n) std::memcpy(b.data(), buf.data() + off, n);
      off += n;
      // Once drained, the buffer starts again from the front, so new records can be appended
      // without keeping spent bytes.
      if (off == buf.size()) {
        buf.clear();
        off = 0;
      }
      return n;
    }
  };

  // The client Finished and every record held back, in one write.
  awaitable<Status> finish() {
    // Taking the same lock as Write keeps a new record from overtaking those in held_: a Write
    // runs either before this and adds to held_, or after it and sends directly.
    auto g = co_await mu_.Lock();
    if (state_ == kEstablished) co_return Status();
    auto& rnd = *t_->base.Rand;
    // A ChangeCipherSpec record, then the header of a handshake record of 0x20 = 32 bytes: 22
    // random and a 10-byte tag.
    Bytes out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    size_t at = out.size();
    out.resize(at + 22);
    rnd.Fill(std::span<uint8_t>(out.data() + at, 22));
    // The tag covers all 33 bytes so far, both record headers included.
    auto tg = t_->tag(out);
    out.insert(out.end(), tg.begin(), tg.end());
    out.insert(out.end(), held_.begin(), held_.end());
    // Assigning a new buffer lets go of the storage, which is not needed once the session is
    // established.
    held_ = Bytes();
    state_ = kEstablished;
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return Status();
  }

  // Cuts d into records and appends them; empty data adds none. While more than 2048 bytes remain,
  // a record takes a random size of at least 100, capped at what is left. For 3000 bytes, draws of
  // 400 and 1000 give records of 500 and 1100, and the last 1400 go in one.
  void pack(Bytes& out, std::span<const uint8_t> d) const {
    auto& rnd = *t_->base.Rand;
    size_t off = 0;
    auto record = [&](size_t n) {
      out.insert(out.end(), {0x17, 0x03, 0x03});
      put16(out, n);
      out.insert(out.end(), d.begin() + long(off), d.begin() + long(off + n));
      off += n;
    };
    while (d.size() - off > 2048) record(std::min<size_t>(100 + rnd.Intn(4096), d.size() - off));
    if (off < d.size()) record(d.size() - off);
  }

  // Picks one entry at random from the comma-separated Param, or uses Host when Param is empty. A
  // cleared name still yields one empty entry, so the draw always has something to choose from.
  std::string serverName() const {
    const Base& base = t_->base;
    std::string name = base.Param.empty() ? base.Host : base.Param;
    // An address is never sent as a name.
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') name.clear();
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t at = name.find(',', start);
      parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    return parts[base.Rand->Intn(parts.size())];
  }

  // Builds the body and its extensions first and the headers last, because each header needs the
  // length of what follows it.
  Bytes clientHello() const {
    auto& rnd = *t_->base.Rand;
    Bytes body = {0x03, 0x03};
    uint32_t now = uint32_t(rnd.Now());
    size_t at = body.size();
    // The 32-byte random field is the time, high byte first, 18 random bytes and a 10-byte tag
    // over those 22.
    body.insert(body.end(), {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
    body.resize(body.size() + 18);
    rnd.Fill(std::span<uint8_t>(body.data() + at + 4, 18));
    auto tg = t_->tag(std::span<const uint8_t>(body.data() + at, 22));
    body.insert(body.end(), tg.begin(), tg.end());
    // The client id travels as the 32-byte session id, so a server that knows the plug-in key can
    // rebuild the tag key from the hello.
    body.push_back(0x20);
    body.insert(body.end(), t_->clientID.begin(), t_->clientID.end());
    // The leading 00 1c is 28 bytes, for 14 cipher suites of two bytes each; change the list and
    // this length together.
    body.insert(body.end(), {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0,
                             0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
    body.insert(body.end(), {0x01, 0x00});

    Bytes ext = {0xff, 0x01, 0x00, 0x01, 0x00};
    std::string host = serverName();
    size_t n = host.size();
    ext.insert(ext.end(), {0x00, 0x00});
    // Three nested lengths: the extension, the name list and the name. An 11-letter name gives 16,
    // 14 and 11.
    put16(ext, n + 5);
    put16(ext, n + 3);
    ext.push_back(0x00);
    put16(ext, n);
    ext.insert(ext.end(), host.begin(), host.end());
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    // A multiple of 16, from 128 bytes upwards; the ticket is random filler.
    size_t ticketLen = 16 * (8 + rnd.Intn(17));
    ext.insert(ext.end(), {0x00, 0x23});
    put16(ext, ticketLen);
    size_t t = ext.size();
    ext.resize(t + ticketLen);
    rnd.Fill(std::span<uint8_t>(ext.data() + t, ticketLen));
    ext.insert(ext.end(), {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04,
                           0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00});
    ext.insert(ext.end(), {0x75, 0x50, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    Bytes out = {0x16, 0x03, 0x01};
    // The record also counts the 4-byte handshake header, one type byte and a three-byte length
    // whose top byte is the 00 below. A body of 300 gives a record length of 304.
    put16(out, body.size() + 4);
    out.insert(out.end(), {0x01, 0x00});
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  StreamConnPtr c_;
  std::shared_ptr<const tls12Ticket> t_;
  AsyncMutex mu_;
  int state_ = kFresh;
  Pending decoded_;
  Bytes under_, held_, chunk_, out_;
};

// Hands the same settings to each connection; the handshake state lives in the connection itself.
class tls12Plugin final : public Obfs {
 public:
  explicit tls12Plugin(std::shared_ptr<const tls12Ticket> t) : t_(std::move(t)) {}
  StreamConnPtr StreamConn(StreamConnPtr c) const override {
    return std::make_shared<tls12TicketConn>(std::move(c), t_);
  }

 private:
  std::shared_ptr<const tls12Ticket> t_;
};

}  // namespace

ObfsPtr NewTLS12Ticket(Base base) {
  auto t = std::make_shared<tls12Ticket>();
  t->base = std::move(base);
  // The random source must be set before the client id is drawn, and the id before the tag key is
  // joined from it. The id is drawn once here and stays for the plug-in's lifetime.
  if (!t->base.Rand) t->base.Rand = tools::SystemRandom();
  t->base.Rand->Fill(t->clientID);
  t->tagKey = t->base.Key;
  t->tagKey.insert(t->tagKey.end(), t->clientID.begin(), t->clientID.end());
  return std::make_shared<tls12Plugin>(std::move(t));
}

}  // namespace krav::transport::ssr::obfs
