/*
 * Opens tunnels through a gost relay server. Both public calls check the network name, let connect
 * build the carrier stream, send one request on it and wait for the status answer. The stream is
 * handed out only after a good answer, positioned just past it, so the next byte read is already
 * payload. On a refusal or an error the carrier is closed here.
 */
#include "transport/gost/relay.hpp"
#include "transport/v2rayobfs/v2rayobfs.hpp"

namespace krav::transport::gost {

awaitable<Result<StreamConnPtr>> RelayDialer::connect(ContextPtr ctx) {
  if (option_.Server.empty() || option_.Port <= 0) co_return Error::New("gost relay server and port are required");
  auto c = co_await dialer_->DialContext(ctx, "tcp", JoinHostPort(option_.Server, std::to_string(option_.Port)));
  if (!c.ok()) co_return c.error();
  StreamConnPtr conn = *c;
  if (option_.TLS) {
    tls::TLSConfig cfg;
    // Without an SNI option the server address doubles as the TLS host name.
    cfg.Host = option_.SNI.empty() ? option_.Server : option_.SNI;
    cfg.SkipCertVerify = option_.SkipCertVerify;
    cfg.FingerPrint = option_.Fingerprint;
    cfg.Certificate = option_.Certificate;
    cfg.PrivateKey = option_.PrivateKey;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    auto t = co_await tls::StreamTLSConn(ctx, conn, cfg);
    if (!t.ok()) {
      (void)conn->Close();
      co_return t.error();
    }
    conn = *t;
  }
  if (option_.Mux) {
    // The mux goes over whatever conn is by now, plain or TLS, so the order on the wire is TCP,
    // TLS, smux.
    auto m = std::make_shared<v2rayobfs::SmuxStream>(conn);
    if (auto st = co_await m->Open(); !st.ok()) {
      (void)conn->Close();
      co_return st.error();
    }
    conn = m;
  }
  co_return conn;
}

awaitable<Result<StreamConnPtr>> RelayDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  if (!network.starts_with("tcp")) co_return errorf("gost relay only supports tcp dial, got {}", network);
  auto c = co_await connect(ctx);
  if (!c.ok()) co_return c.error();
  Request r;
  r.flags = kFlagConnect;
  // In forward mode the request has no address feature, so address is not sent.
  if (!option_.Forward) r.target = address;
  r.network = kNetworkTCP;
  r.username = option_.Username;
  r.password = option_.Password;
  Status st = co_await WriteRequest(**c, r);
  if (st.ok()) st = co_await ReadResponse(**c);
  if (!st.ok()) {
    (void)(*c)->Close();
    co_return st.error();
  }
  co_return *c;
}

awaitable<Result<std::shared_ptr<RelayPacketConn>>> RelayDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                              AddrPort destination) {
  if (!network.starts_with("udp")) co_return errorf("gost relay only supports udp packet dial, got {}", network);
  if (!destination.addr.IsValid()) co_return Error::New("gost relay udp target address is required");
  auto c = co_await connect(ctx);
  if (!c.ok()) co_return c.error();
  auto dst = std::make_shared<UdpAddr>(destination.addr, destination.port);
  std::string target = dst->String();
  Request r;
  // 0x01 | 0x80 makes the flag byte 0x81.
  r.flags = kFlagConnect | kFlagUDP;
  // Even when it is not sent, target goes to the packet connection below, which checks later
  // destinations against it.
  if (!option_.Forward) r.target = target;
  r.network = kNetworkUDP;
  r.username = option_.Username;
  r.password = option_.Password;
  Status st = co_await WriteRequest(**c, r);
  if (st.ok()) st = co_await ReadResponse(**c);
  if (!st.ok()) {
    (void)(*c)->Close();
    co_return st.error();
  }
  co_return std::make_shared<RelayPacketConn>(*c, std::move(target), dst);
}

}  // namespace krav::transport::gost
