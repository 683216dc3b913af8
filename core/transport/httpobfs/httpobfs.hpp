// HTTP obfs: the first write goes out as the body of a made-up HTTP/1.1
// request, the first read skips a made-up response head; everything else is
// the raw payload. The response head is capped at kMaxResponseHead bytes so
// that a peer cannot make the reader buffer without end.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "net/conn/bufio_reader.hpp"
#include "transport/httpobfs/head.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krav::transport::httpobfs {

inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

struct HTTPConfig {
  std::string Method;             // "": GET
  std::string Host;               // the default request host
  std::vector<std::string> Path;  // one picked at random; empty: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // one value picked per name
};

class httpConn final : public StreamConn {
 public:
  httpConn(StreamConnPtr conn, HTTPConfig cfg) : conn_(std::move(conn)), cfg_(std::move(cfg)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }
  // Raw once both heads are behind: the request written and the answer's
  // head skipped with nothing of the body left in the reader.
  bool WriterReplaceable() const override { return written_.load(); }

  // The request head that the first write of n bytes sends.
  std::string RequestHead(size_t n) const;

 private:
  StreamConnPtr conn_;
  HTTPConfig cfg_;
  std::shared_ptr<net::BufferedReader> reader_;
  std::atomic<bool> written_{false};
};

// Skips one response head (status line and fields) from r.
awaitable<Status> SkipResponseHead(net::BufferedReader& r);

}  // namespace krav::transport::httpobfs
