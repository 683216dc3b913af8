/*
 * Wraps a stream so that each direction starts with one HTTP/1.1 head and then carries raw bytes.
 * The directions keep separate state: written_ turns true after the first successful write, and
 * reader_ is set once the peer's head has been skipped. Neither waits for the other, so a read may
 * come before any write.
 */
#include "transport/httpobfs/httpobfs.hpp"

#include "net/conn/io.hpp"
#include "transport/ws/ws.hpp"

#include <cctype>
#include <random>

namespace krav::transport::httpobfs {

namespace {

// Keeps a configured value on its own line: "a\r\nb" becomes "a  b", so it cannot start another
// header.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// n must not be zero, as it is the divisor; callers check for an empty list first.
size_t Pick(size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng() % n;
}

}  // namespace

std::string httpConn::RequestHead(size_t n) const {
  std::string path = cfg_.Path.empty() ? "/" : cfg_.Path[Pick(cfg_.Path.size())];
  std::string host = cfg_.Host;
  if (auto it = cfg_.Headers.find("Host"); it != cfg_.Headers.end() && !it->second.empty())
    host = it->second[Pick(it->second.size())];
  std::string head = (cfg_.Method.empty() ? "GET" : OneLine(cfg_.Method)) + " " + OneLine(path) + " HTTP/1.1\r\n";
  head += "Host: " + OneLine(host) + "\r\n";
  bool haveUA = false;
  for (const auto& [name, values] : cfg_.Headers) {
    // A name without values has nothing to send.
    if (values.empty()) continue;
    std::string canon = ws::CanonicalHeaderKey(name);
    // Host is already written above, and Content-Length has to match n, so configured ones are
    // dropped.
    if (canon == "Host" || canon == "Content-Length") continue;
    if (canon == "User-Agent") haveUA = true;
    head += OneLine(canon) + ": " + OneLine(values[Pick(values.size())]) + "\r\n";
  }
  if (!haveUA) head += "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n";
  head += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  return head;
}

awaitable<Result<size_t>> httpConn::Write(std::span<const uint8_t> b) {
  if (written_.load()) co_return co_await conn_->Write(b);
  std::string out = RequestHead(b.size());
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  auto w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  if (!w.ok()) co_return w.error();
  written_.store(true);
  // Counts the caller's bytes only; the head sent with them is not reported.
  co_return b.size();
}

awaitable<Status> SkipResponseHead(net::BufferedReader& r) {
  HeadScanner scan;
  for (;;) {
    auto c = co_await r.ReadByte();
    if (!c.ok()) {
      // An end before the first byte stays a plain EOF; one inside the head is an error of its
      // own.
      if (scan.Size() > 0 && c.error().Is(ErrEof())) co_return net::ErrUnexpectedEof();
      co_return c.error();
    }
    auto done = scan.Feed(*c);
    if (!done.ok()) co_return done.error();
    if (*done) co_return Status();
  }
}

awaitable<Result<size_t>> httpConn::Read(std::span<uint8_t> b) {
  if (!reader_) {
    auto r = std::make_shared<net::BufferedReader>(conn_);
    auto st = co_await SkipResponseHead(*r);
    if (!st.ok()) co_return st.error();
    // Later reads must stay on this reader, which may already hold payload that arrived with the
    // head.
    reader_ = r;
  }
  co_return co_await reader_->Read(b);
}

}  // namespace krav::transport::httpobfs
