#include "transport/v2rayobfs/v2rayobfs.hpp"

#include "component/ca/ca.hpp"
#include "net/conn/io.hpp"
#include "transport/ws/ws.hpp"

#include <algorithm>

namespace krav::transport::v2rayobfs {

namespace {

constexpr size_t kMaxMeta = 512;
constexpr size_t kMaxData = 65535;

awaitable<Status> skip(StreamConn& c, size_t n) {
  uint8_t scratch[2048];
  while (n > 0) {
    size_t step = std::min(n, sizeof scratch);
    if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(scratch, step)); !st.ok()) co_return st.error();
    n -= step;
  }
  co_return Status();
}

}  // namespace

const Error& ErrInvalidMetaLen() {
  static const Error& e = *new Error(Error::New("invalid metalen"));
  return e;
}

Mux::Mux(StreamConnPtr c) : c_(std::move(c)), out_(std::begin(kMuxNewFrame), std::end(kMuxNewFrame)) {}

awaitable<Result<size_t>> Mux::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  do {
    size_t n = std::min(kMaxData, b.size() - done);
    out_.insert(out_.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, uint8_t(n >> 8), uint8_t(n)});
    out_.insert(out_.end(), b.begin() + long(done), b.begin() + long(done + n));
    auto w = co_await c_->Write(out_);
    out_.clear();
    if (!w.ok()) co_return w.error();
    done += n;
  } while (done < b.size());
  co_return b.size();
}

awaitable<Result<size_t>> Mux::Read(std::span<uint8_t> b) {
  for (;;) {
    if (remain_ > 0) {
      size_t n = std::min(remain_, b.size());
      auto r = co_await c_->Read(b.first(n));
      if (!r.ok()) co_return r.error();
      remain_ -= *r;
      co_return *r;
    }
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(*c_, len); !st.ok()) co_return st.error();
    size_t metaLen = size_t(len[0] << 8 | len[1]);
    if (metaLen > kMaxMeta || metaLen < 4) co_return ErrInvalidMetaLen();
    uint8_t meta[kMaxMeta];
    if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(meta, metaLen)); !st.ok()) co_return st.error();
    uint8_t status = meta[2], option = meta[3];
    size_t dataLen = 0;
    if (option & 1) {
      if (auto st = co_await net::ReadFull(*c_, len); !st.ok()) co_return st.error();
      dataLen = size_t(len[0] << 8 | len[1]);
    }
    if ((status == 1 || status == 2) && dataLen > 0) {
      remain_ = dataLen;
      continue;
    }
    if (auto st = co_await skip(*c_, dataLen); !st.ok()) co_return st.error();
    if (status == 3) co_return ErrEof();
  }
}

awaitable<Result<StreamConnPtr>> NewV2rayObfs(ContextPtr ctx, StreamConnPtr conn, const Option& option) {
  ws::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  for (const auto& [name, value] : option.Headers) cfg.Headers[ws::CanonicalHeaderKey(name)].push_back(value);
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  cfg.ECHConfig = option.ECHConfig;
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<component::tls::Config>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    base->NextProtos = {"http/1.1"};
    component::ca::Option o;
    o.TLSConfig = base;
    o.Fingerprint = option.Fingerprint;
    o.Certificate = option.Certificate;
    o.PrivateKey = option.PrivateKey;
    auto tlsConfig = component::ca::GetTLSConfig(o);
    if (!tlsConfig.ok()) co_return tlsConfig.error();
    if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
      (*tlsConfig)->ServerName = it->second.front();
    cfg.TLSConfig = *tlsConfig;
  }
  auto ws = co_await ws::StreamWebsocketConn(ctx, std::move(conn), cfg);
  if (!ws.ok()) co_return ws.error();
  if (!option.Mux) co_return *ws;
  co_return StreamConnPtr(std::make_shared<Mux>(*ws));
}

}  // namespace krav::transport::v2rayobfs
