/*
 * Disguises the start of a stream. A plug-in is picked by name and wraps each connection it is
 * given; settings belong to the plug-in, while progress flags and buffers belong to the
 * connection. The HTTP wrapper folds the first write into a request and strips the head of the
 * answer, and the random-head wrapper sends a random opening and holds data until a read has taken
 * the server's answer. Once these openings are done, both hand reads and writes straight to the
 * stream below.
 */
#include "transport/ssr/obfs.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace krav::transport::ssr::obfs {

namespace {

// Returns at least one element, even for an empty string, so a random pick from the result has
// something to choose. Empty parts are kept.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Inserted text is not searched again, so replacing a newline by one that contains a newline still
// ends. from must not be empty, or the search would never advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

class plainObfs final : public Obfs {
 public:
  StreamConnPtr StreamConn(StreamConnPtr c) const override { return c; }
};

// Hands out bytes held back from an earlier read.
struct Pending {
  Bytes buf;
  size_t off = 0;
  bool Has() const { return off < buf.size(); }
  size_t Take(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf.size() - off);
    std::memcpy(b.data(), buf.data() + off, n);
    off += n;
    // Once drained, the buffer is reset so that Has turns false and reads go to the stream again.
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    return n;
  }
};

struct httpObfs {
  Base base;
  bool post = false;
};

class httpConn final : public StreamConn {
 public:
  httpConn(StreamConnPtr c, std::shared_ptr<const httpObfs> o) : c_(std::move(c)), o_(std::move(o)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    if (sent_) co_return co_await c_->Write(d);
    auto out = request(d);
    // Head and data go out in one write. sent_ is set only when it succeeds, and the caller is
    // told the size of its own data, not that of the longer request.
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    sent_ = true;
    co_return d.size();
  }

  // The answer head may come in pieces: it is gathered up to a bound
  // rather than failing when the first read holds only part of it.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.Has()) co_return pending_.Take(b);
    if (received_) co_return co_await c_->Read(b);
    if (head_.empty()) head_.resize(kMaxAnswerHead);
    for (;;) {
      // The buffer is full and no end of the head was found, so the answer is given up as an end
      // of stream.
      if (have_ == head_.size()) {
        head_ = Bytes();
        co_return ErrEof();
      }
      auto n = co_await c_->Read(std::span<uint8_t>(head_.data() + have_, head_.size() - have_));
      if (!n.ok()) co_return n.error();
      size_t from = have_;
      have_ += *n;
      size_t end = AnswerHeadEnd(std::span<const uint8_t>(head_.data(), have_), from);
      if (end == std::string::npos) continue;
      received_ = true;
      // Bytes behind the head already belong to the stream and are kept for reading: with 300
      // bytes read and the head ending at 260, 40 are held back.
      pending_.buf.assign(head_.begin() + long(end), head_.begin() + long(have_));
      pending_.off = 0;
      head_ = Bytes();
      have_ = 0;
      if (!pending_.Has()) {
        pending_.buf.clear();
        // The answer held only its head. Zero bytes without an error is not the end of the stream,
        // and the caller has to read again.
        co_return size_t(0);
      }
      co_return pending_.Take(b);
    }
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  // Hides the first part of d in the request path as %xx escapes and appends the rest unchanged
  // after the blank line. Settings may name several hosts, one of which is picked at random, and
  // may bring their own header lines.
  Bytes request(std::span<const uint8_t> d) const {
    const Base& base = o_->base;
    auto& rnd = *base.Rand;
    size_t h = size_t(base.IVSize) + 30;
    size_t headLen = d.size();
    // With an IV of 16 bytes h is 46, so a 500-byte write puts 46 to 110 bytes into the path. Up
    // to 110 bytes go there whole, leaving nothing behind the head.
    if (d.size() > h + 64) headLen = h + rnd.Intn(65);
    std::string hosts = base.Host, custom;
    bool hasCustom = false;
    if (!base.Param.empty()) {
      size_t hash = base.Param.find('#');
      // The part before the mark is the host list and the part after it the custom headers, which
      // then take the place of the built-in ones.
      if (hash != std::string::npos) {
        hosts = base.Param.substr(0, hash);
        custom = base.Param.substr(hash + 1);
        // Real newlines have to be converted before the written-out backslash-n. The other way
        // round, the line breaks made from the latter would get a second carriage return.
        replaceAll(custom, "\n", "\r\n");
        replaceAll(custom, "\\n", "\r\n");
        hasCustom = true;
      } else {
        hosts = base.Param;
      }
    }
    auto list = split(hosts, ',');
    const std::string& host = list[rnd.Intn(list.size())];

    std::string s;
    s.reserve(headLen * 3 + 512);
    s += o_->post ? "POST /" : "GET /";
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < headLen; ++i) {
      // Two lower-case hex digits per byte, so 0x2f becomes %2f; this is why three characters per
      // byte are reserved.
      s += '%';
      s += hex[d[i] >> 4];
      s += hex[d[i] & 15];
    }
    s += " HTTP/1.1\r\nHost: ";
    s += host;
    if (base.Port != 80) s += fmt::format(":{}", base.Port);
    s += "\r\n";
    if (hasCustom) {
      s += custom;
      s += "\r\n\r\n";
    } else {
      auto agents = UserAgents();
      s += "User-Agent: ";
      s += agents[rnd.Intn(agents.size())];
      s += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (o_->post) {
        static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        s += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) s += letters[rnd.Intn(letters.size())];
        s += "\r\n";
      }
      s += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    Bytes out(s.begin(), s.end());
    out.insert(out.end(), d.begin() + long(headLen), d.end());
    return out;
  }

  StreamConnPtr c_;
  std::shared_ptr<const httpObfs> o_;
  bool sent_ = false, received_ = false;
  Pending pending_;
  Bytes head_;
  size_t have_ = 0;
};

class httpPlugin final : public Obfs {
 public:
  explicit httpPlugin(std::shared_ptr<const httpObfs> o) : o_(std::move(o)) {}
  StreamConnPtr StreamConn(StreamConnPtr c) const override { return std::make_shared<httpConn>(std::move(c), o_); }

 private:
  std::shared_ptr<const httpObfs> o_;
};

// The head goes out with the first write; the data waits until the server
// has answered. Writes and the read's flush share a lock so held data goes
// out once and in order.
class randomHeadConn final : public StreamConn {
 public:
  randomHeadConn(StreamConnPtr c, tools::RandomPtr rnd) : c_(std::move(c)), rnd_(std::move(rnd)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    if (rawSend_) co_return co_await c_->Write(d);
    auto g = co_await mu_.Lock();
    // Tested again because a read may have flushed and opened the way while this write waited for
    // the lock.
    if (rawSend_) co_return co_await c_->Write(d);
    // Even the first write's data is only held, though the caller is told it was taken. It leaves
    // when a read has received the answer, so the caller must read for anything to be sent.
    held_.insert(held_.end(), d.begin(), d.end());
    if (!headSent_) {
      headSent_ = true;
      size_t n = rnd_->Intn(96);
      // The head is n + 4 random bytes followed by the complement of their CRC-32, low byte first.
      // With n at 10 that is 14 random bytes and 18 in all.
      Bytes head(n + 8);
      rnd_->Fill(std::span<uint8_t>(head.data(), n + 4));
      uint32_t crc = ~uint32_t(crc32(0, head.data(), uInt(n + 4)));
      for (int i = 0; i < 4; ++i) head[n + 4 + size_t(i)] = uint8_t(crc >> (8 * i));
      auto w = co_await c_->Write(head);
      if (!w.ok()) co_return w.error();
      co_return d.size();
    }
    if (!rawReceive_) co_return d.size();
    auto st = co_await flushLocked();
    if (!st.ok()) co_return st.error();
    co_return d.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (rawReceive_) co_return co_await c_->Read(b);
    // The server's answer carries nothing: dropped whatever it holds.
    Bytes chunk(kMaxAnswerHead);
    (void)co_await c_->Read(chunk);
    // Locked only after the answer has come, so that writes made during the wait can still add to
    // the held data.
    auto g = co_await mu_.Lock();
    rawReceive_ = true;
    auto st = co_await flushLocked();
    if (!st.ok()) co_return st.error();
    // Nothing is delivered by this first read, and zero here does not mean the end of the stream;
    // the next read gets real data.
    co_return size_t(0);
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  // The caller must hold mu_. Swapping the held bytes out first means they cannot be sent twice,
  // even when the write fails.
  awaitable<Status> flushLocked() {
    Bytes out;
    out.swap(held_);
    rawSend_ = true;
    if (out.empty()) co_return Status();
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return Status();
  }

  StreamConnPtr c_;
  tools::RandomPtr rnd_;
  AsyncMutex mu_;
  bool headSent_ = false, rawSend_ = false, rawReceive_ = false;
  Bytes held_;
};

class randomHead final : public Obfs {
 public:
  explicit randomHead(Base b) : base_(std::move(b)) {}
  StreamConnPtr StreamConn(StreamConnPtr c) const override {
    return std::make_shared<randomHeadConn>(std::move(c), base_.Rand);
  }

 private:
  Base base_;
};

}  // namespace

ObfsPtr NewHTTP(Base base, bool post) {
  auto o = std::make_shared<httpObfs>();
  o->base = std::move(base);
  o->post = post;
  return std::make_shared<httpPlugin>(std::move(o));
}

ObfsPtr NewRandomHead(Base base) { return std::make_shared<randomHead>(std::move(base)); }

Result<Picked> PickObfs(const std::string& name, Base base) {
  // Filled in before a plug-in is built, since the connections use the generator without checking
  // for null. Whoever calls NewHTTP or NewRandomHead directly has to supply one.
  if (!base.Rand) base.Rand = tools::SystemRandom();
  if (name == "plain") return Picked{std::make_shared<plainObfs>(), 0};
  if (name == "http_simple") return Picked{NewHTTP(std::move(base), false), 0};
  if (name == "http_post") return Picked{NewHTTP(std::move(base), true), 0};
  if (name == "random_head") return Picked{NewRandomHead(std::move(base)), 0};
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth")
    return Picked{NewTLS12Ticket(std::move(base)), 5};
  return errorf("Obfs {} not supported", name);
}

}  // namespace krav::transport::ssr::obfs
