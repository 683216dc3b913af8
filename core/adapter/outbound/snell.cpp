#include "adapter/outbound/snell.hpp"

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/util.hpp"
#include "common/structure/structure.hpp"
#include "net/conn/handshake.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"
#include "transport/socks5/socks5.hpp"

namespace krav::adapter::outbound {

namespace snell = transport::snell;

Snell::Snell(BaseOption base, SnellOption option) : Base(std::move(base)), option_(std::move(option)) {}

snell::SnellPtr Snell::snellStreamConn(StreamConnPtr c) const {
  if (obfsOption_.Mode == "tls") {
    c = transport::simpleobfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsOption_.Mode == "http") {
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfsOption_.Host, hostAndPort(addr).second);
  }
  return snell::StreamConn(std::move(c), psk_, version_);
}

awaitable<Status> Snell::writeHeaderContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) const {
  std::optional<net::HandshakeDone> done;
  // For the background context nothing is bound and done stays empty, hence the test before it is
  // awaited.
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  Error err;
  if (metadata.NetWork == NetWork::UDP) {
    auto st = co_await snell::WriteUDPHeader(*c, version_);
    if (!st.ok()) err = st.error();
    // Version 4 answers a UDP request at once; a pooled stream never
    // carries one.
    auto* s = dynamic_cast<snell::Snell*>(c.get());
    // The reply is read only after the header went out without error. Version 3 also carries UDP
    // but skips this step.
    if (!err && version_ > 3 && s)
      if (auto r = co_await s->ReadReply(); !r.ok()) err = r.error();
  } else {
    // A host name is preferred and sent unresolved; the IP is used only when there is none.
    const std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
    auto st = co_await snell::WriteHeaderWithReuse(*c, host, metadata.DstPort, version_, reuse_);
    if (!st.ok()) err = st.error();
  }
  // done can still store an error through the pointer, so err is tested only after it.
  if (done) co_await (*done)(&err);
  if (err) co_return err;
  co_return Status();
}

awaitable<Result<StreamConnPtr>> Snell::StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  auto s = snellStreamConn(std::move(c));
  // On failure the connection is not closed here: DialContext and ListenPacketContext keep their
  // own pointer and close it.
  auto st = co_await writeHeaderContext(ctx, s, metadata);
  if (!st.ok()) co_return st.error();
  co_return StreamConnPtr(s);
}

awaitable<Result<ConnPtr>> Snell::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (pool_) {
    // The pool's dial is not the caller's: a stream outlives its request.
    auto pc = co_await pool_->GetContext(Context::Background());
    if (!pc.ok()) co_return pc.error();
    // The caller's ctx covers only the header on this path.
    auto st = co_await writeHeaderContext(ctx, *pc, metadata);
    if (!st.ok()) {
      (void)(*pc)->Close();
      co_return st.error();
    }
    co_return NewConn(std::move(*pc), *this);
  }
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata.Clone();
  // Resolved before dialing, so a failure leaves no connection to close.
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return c.error();
  // The network in m picks the header and is taken over from the caller, so it has to be UDP
  // already.
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  // The static cast holds because StreamConnContext returns the stream made by snellStreamConn.
  auto pc = snell::NewPacketConn(std::static_pointer_cast<snell::Snell>(*s));
  co_return PacketConnPtr(newPacketConn(std::move(pc), std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Snell::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option, std::string providerName) {
  SnellOption opt = option;
  const std::string address = JoinHostPort(opt.Server, std::to_string(opt.Port));

  SnellObfsOption obfs;
  obfs.Host = kDefaultObfsHost;
  if (Error e = structure::ObfsDecoder().Decode(opt.ObfsOpts, &obfs))
    return wrapf(e, "snell {} initialize obfs error: {}", address, e);
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http")
    return errorf("snell {} obfs mode error: {}", address, obfs.Mode);

  // The checks below see the normalized version: 0, for not given, becomes 1, and 5 is handled as
  // 4.
  if (opt.Version == 0) opt.Version = 1;
  if (opt.Version == 5) opt.Version = 4;
  // Version 2 reuses streams whatever the reuse key says, version 4 only when it is set, and 1 and
  // 3 never.
  const bool reuse = opt.Version == 2 || (opt.Version == 4 && opt.Reuse);
  // An entry with udp on and no version fails here, since its version has just become 1.
  if ((opt.Version == 1 || opt.Version == 2) && opt.UDP) return errorf("snell version {} not support UDP", opt.Version);
  if (opt.Version < 1 || opt.Version > 4) return errorf("snell version error: {}", opt.Version);

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Snell, std::move(providerName), opt.UDP, opt.Basic);
  auto s = std::make_shared<Snell>(std::move(base), opt);
  s->psk_.assign(opt.Psk.begin(), opt.Psk.end());
  s->obfsOption_ = std::move(obfs);
  s->version_ = opt.Version;
  s->reuse_ = reuse;
  s->SetDialer(opt.Basic.NewDialer(s->DialOptions()));
  if (reuse) {
    // The pool holds the adapter weakly: its idle streams must not keep it.
    std::weak_ptr<Snell> weak = s;
    s->pool_ = snell::NewPool([weak](ContextPtr ctx) -> awaitable<Result<snell::SnellPtr>> {
      // Holding self across the dial keeps the adapter alive until the stream is built; once the
      // adapter is gone, a dial ends in an error.
      auto self = weak.lock();
      if (!self) co_return Error::New("snell adapter closed");
      auto c = co_await self->dialer->DialContext(ctx, "tcp", self->addr);
      if (!c.ok()) co_return c.error();
      co_return self->snellStreamConn(*c);
    });
  }
  return s;
}

}  // namespace krav::adapter::outbound
