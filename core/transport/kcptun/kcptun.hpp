// The kcptun plug-in: Shadowsocks streams in smux streams over KCP sessions
// (FEC, packet cipher, optional Snappy framing), byte-compatible with the
// kcptun tool in both directions. The client keeps `conn` sessions and opens
// each stream on the next in turn; the server accepts sessions on a packet
// socket and hands every stream to its handler.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "transport/kcptun/crypt.hpp"
#include "transport/smux/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::transport::kcptun {

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  // A negative shard count turns FEC off (zero takes the default).
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  void describe(structure::Fields& v) {
    v("key,omitempty", Key);
    v("crypt,omitempty", Crypt);
    v("mode,omitempty", Mode);
    v("conn,omitempty", Conn);
    v("autoexpire,omitempty", AutoExpire);
    v("scavengettl,omitempty", ScavengeTTL);
    v("mtu,omitempty", MTU);
    v("ratelimit,omitempty", RateLimit);
    v("sndwnd,omitempty", SndWnd);
    v("rcvwnd,omitempty", RcvWnd);
    v("datashard,omitempty", DataShard);
    v("parityshard,omitempty", ParityShard);
    v("dscp,omitempty", DSCP);
    v("nocomp,omitempty", NoComp);
    v("acknodelay,omitempty", AckNodelay);
    v("nodelay,omitempty", NoDelay);
    v("interval,omitempty", Interval);
    v("resend,omitempty", Resend);
    v("nc,omitempty", NoCongestion);
    v("sockbuf,omitempty", SockBuf);
    v("smuxver,omitempty", SmuxVer);
    v("smuxbuf,omitempty", SmuxBuf);
    v("framesize,omitempty", FrameSize);
    v("streambuf,omitempty", StreamBuf);
    v("keepalive,omitempty", KeepAlive);
  }

  // The table's defaults, the mode preset and the two warnings.
  void FillDefaults();
  // The packet cipher; null for "null". An unknown name is AES-256 and
  // Crypt then reads "aes".
  Result<BlockCryptPtr> NewBlock();
  // What the multiplexer gets from these settings.
  smux::SmuxOptions Smux() const;
};

// Creation's checks, shared by the client and the server: a key is needed
// and conn must fit the 16-bit session count.
Error CheckConfig(const Config& c);

struct DialResult {
  std::shared_ptr<DatagramConn> conn;
  AddrPtr server;
};
using DialFunc = std::function<awaitable<Result<DialResult>>(ContextPtr ctx)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // For the tests: the clock used for expiry.
  using NowFunc = std::function<TimePoint()>;

  ~Client();
  awaitable<Result<StreamConnPtr>> OpenStream(ContextPtr ctx, DialFunc dial);
  // Ends the scavenger; sessions live on until they end by themselves.
  Error Close();
  const Config& config() const { return config_; }

  void SetClock(NowFunc now) { now_ = std::move(now); }
  // One round of the scavenger (it runs every 5 s on its own); returns how
  // many sessions it closed.
  size_t ScavengeOnce();
  // Sessions created so far, for tests.
  uint64_t SessionsCreated() const { return created_; }

  struct Private {};
  Client(Private, Config c, BlockCryptPtr block);

 private:
  struct Timed {
    smux::SessionPtr session;
    TimePoint expiry;
  };
  awaitable<Result<smux::SessionPtr>> newSession(ContextPtr ctx, const DialFunc& dial, Executor home);
  static awaitable<Result<smux::SessionPtr>> pick(std::shared_ptr<Client> self, ContextPtr ctx, DialFunc dial,
                                                  Executor home);
  awaitable<Result<smux::SessionPtr>> pickOn(ContextPtr ctx, DialFunc dial, Executor home);
  static awaitable<void> scavenger(std::shared_ptr<Client> self);

  Config config_;
  BlockCryptPtr block_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  uint16_t numConn_;
  std::vector<Timed> conns_;
  uint16_t rr_ = 0;
  bool setUp_ = false, busy_ = false;
  Executor ex_;
  std::shared_ptr<void> lockWake_;  // a Notifier, kept out of this header
  std::vector<std::pair<smux::SessionPtr, TimePoint>> scavenge_;  // session, close time
  NowFunc now_;
  uint64_t created_ = 0;
};

Result<std::shared_ptr<Client>> NewClient(const Config& config);

class Server {
 public:
  // Runs on a task of its own for each accepted stream. (A coroutine
  // lambda must not capture: its captures die before its task ends.)
  using Handler = std::function<awaitable<void>(StreamConnPtr stream)>;
  // Runs until accepting fails and returns that error; owns conn.
  awaitable<Error> Serve(std::shared_ptr<DatagramConn> conn, Handler handler);
  const Config& config() const { return config_; }

  Config config_;
  BlockCryptPtr block_;
};

Result<std::shared_ptr<Server>> NewServer(const Config& config);

}  // namespace krav::transport::kcptun
