// The XHTTP client: one dial becomes one byte stream carried by HTTP
// requests (stream-one, stream-up or packet-up), over transports the
// caller makes, optionally lent by reuse managers.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "transport/xhttp/config.hpp"
#include "transport/xhttp/reuse.hpp"
#include "transport/xhttp/transport.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::transport::xhttp {

// The write side of a packet-up connection: collects written bytes and
// posts them, one request at a time, numbered from 0.
class PacketUpWriter : public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(ContextPtr ctx, CancelFunc cancel, std::shared_ptr<const Config> cfg, int64_t postSize,
                 Range interval, std::string session, RoundTripperPtr transport);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b);
  // Flushes (waiting at most a second), then aborts and closes the transport.
  awaitable<void> Close();
  uint64_t Posted() const;

  // Posts what is buffered (the timer's and Close's work).
  awaitable<void> Flush();
  awaitable<void> Timer(Clock::duration d);

 private:
  awaitable<Status> Post(std::string data);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  const int64_t postSize_;
  const Range interval_;
  const std::string session_;
  RoundTripperPtr transport_;
  mutable std::mutex mu_;
  net::deadline::WaiterList flushed_;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timerArmed_ = false;
  bool posting_ = false;
  Error err_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // download may be empty: downloads then share the upload transport.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                             TransportMaker download, bool reality);
  awaitable<Result<StreamConnPtr>> Dial(ContextPtr ctx);
  Error Close();
  const std::string& Mode() const { return mode_; }
  const std::shared_ptr<const Config>& Configuration() const { return cfg_; }

 private:
  Client() = default;

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range postSize_, postInterval_;
  TransportMaker upload_, download_;
  ReuseManagerPtr uploadReuse_, downloadReuse_;
};
using ClientPtr = std::shared_ptr<Client>;

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewSessionID();

}  // namespace krav::transport::xhttp
