// KCP sessions over a datagram socket, both ends, in kcptun's packet layout:
//
//   [nonce(16) crc32(4, LE, over what follows)]   unless the cipher is "null"
//   [FEC header(6) size(2)]                        when FEC is on (data shards > 0)
//   KCP segments
//
// and the whole packet encrypted when there is a cipher. A client session
// owns its socket; a listener shares its socket among the sessions of its
// peers (one per peer address). A session's work runs on its strand; a
// listener's sessions share the listener's.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/kcptun/crypt.hpp"
#include "transport/kcptun/packet.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace krav::transport::kcptun {

struct SessionSettings {
  bool streamMode = true;
  bool writeDelay = false;
  int noDelay = 0, interval = 30, resend = 2, noCongestion = 1;
  int sndWnd = 128, rcvWnd = 512;
  int mtu = 1350;
  bool ackNoDelay = false;
};


class KcpSession : public StreamConn {
 public:
  virtual void Apply(const SessionSettings& s) = 0;
  virtual uint32_t Conv() const = 0;
  // Until closed, by Close or a socket error.
  virtual bool Closed() const = 0;
};
using KcpSessionPtr = std::shared_ptr<KcpSession>;

// A client session towards remote, owning conn, on the strand ex.
Result<KcpSessionPtr> NewClientSession(uint32_t conv, std::shared_ptr<DatagramConn> conn, AddrPtr remote,
                                       BlockCryptPtr block, int dataShards, int parityShards, Executor ex);

class KcpListener {
 public:
  virtual ~KcpListener() = default;
  // The next new peer session; fails once the listener is closed or its
  // socket failed.
  virtual awaitable<Result<KcpSessionPtr>> Accept() = 0;
  virtual Error Close() = 0;
};
using KcpListenerPtr = std::shared_ptr<KcpListener>;

// Serves on conn (which it owns from now on).
Result<KcpListenerPtr> Listen(std::shared_ptr<DatagramConn> conn, BlockCryptPtr block, int dataShards, int parityShards);

}  // namespace krav::transport::kcptun
