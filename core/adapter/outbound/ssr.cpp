/*
 * Reaches destinations through a ShadowsocksR server by stacking layers on a connection: obfs next
 * to the wire, the cipher over it and the protocol on top. NewShadowSocksR picks the three from
 * the options and gives obfs and protocol the same key. Each TCP dial wraps its stream in them and
 * writes the destination address before the stream is handed out. UDP uses only the cipher and the
 * protocol, with the peer's SOCKS5 address in front of each payload.
 */
#include "adapter/outbound/ssr.hpp"

#include "adapter/outbound/util.hpp"
#include "net/conn/handshake.hpp"
#include "net/packet/packet.hpp"
#include "transport/shadowsocks/shadowstream.hpp"
#include "transport/socks5/socks5.hpp"

#include <cstring>

namespace krav::adapter::outbound {

namespace ss = transport::shadowsocks;
namespace ssr = transport::ssr;

namespace {

// Datagrams carry their peer in SOCKS5 form and all go to the server.
class ssrPacketConn final : public DatagramConn {
 public:
  ssrPacketConn(DatagramConnPtr pc, AddrPtr rAddr) : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await pc_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    auto from = parse(b.first(r->first));
    if (!from.ok()) co_return from.error();
    auto [al, addr] = *from;
    size_t n = r->first - al;
    // The payload moves to the front of b, over the address; the ranges may overlap, hence
    // memmove. An IPv4 address takes 1 + 4 + 2 = 7 bytes, so a datagram of 107 bytes returns n =
    // 100.
    std::memmove(b.data(), b.data() + al, n);
    co_return std::pair<size_t, AddrPtr>{n, addr};
  }

  awaitable<Result<PacketRead>> WaitReadFrom() override {
    auto r = co_await pc_->WaitReadFrom();
    if (!r.ok()) co_return r.error();
    auto from = parse(r->data);
    if (!from.ok()) {
      // On this path the caller never gets the read and could not release its buffer, so that
      // happens here.
      if (r->release) r->release();
      co_return from.error();
    }
    r->data = r->data.subspan(from->first);
    r->from = from->second;
    co_return std::move(*r);
  }

  // The count is the payload's: the address bytes are this layer's own.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto target = transport::socks5::ParseAddrToSocksAddr(to);
    if (!target) co_return Error::New("address is invalid");
    auto a = target->Bytes();
    // Address and payload must leave as one datagram, so they are joined in a new buffer.
    std::vector<uint8_t> d(a.begin(), a.end());
    d.insert(d.end(), b.begin(), b.end());
    auto w = co_await pc_->WriteTo(d, rAddr_);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  Error Close() override { return pc_->Close(); }
  DatagramConnPtr Upstream() const override { return pc_; }

 private:
  // The SOCKS5 address at the start (an IP only) and its length.
  static Result<std::pair<size_t, AddrPtr>> parse(std::span<const uint8_t> d) {
    size_t al = ssr::protocol::PacketAddrLen(d);
    if (al == 0) return Error::New("parse addr error");
    AddrPtr from = ss::SocksAddrToUDP(d.first(al));
    if (!from) return Error::New("parse addr error");
    return std::pair<size_t, AddrPtr>{al, from};
  }

  DatagramConnPtr pc_;
  AddrPtr rAddr_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option)
    : Base(std::move(base)), option_(std::move(option)) {}

awaitable<Result<StreamConnPtr>> ShadowSocksR::layers(StreamConnPtr c, const Metadata& metadata) {
  c = cipher_->StreamConn(obfs_->StreamConn(std::move(c)));
  ss::Bytes iv;
  if (!cipher_->IsDummy()) {
    // The protocol layer is built with the cipher stream's write IV, so the IV is fetched before
    // anything is written. It is asked of the concrete shadowstream type; with the dummy cipher
    // the IV stays empty.
    auto* sc = dynamic_cast<ss::shadowstream::Conn*>(c.get());
    if (!sc) co_return Error::New("invalid connection type");
    auto got = sc->ObtainWriteIV();
    if (!got.ok()) co_return got.error();
    iv = std::move(*got);
  }
  c = protocol_->StreamConn(std::move(c), std::move(iv));
  // The destination leaves at once: the protocol's header carries it.
  auto target = serializesSocksAddr(metadata);
  auto w = co_await c->Write(target);
  if (!w.ok()) co_return w.error();
  co_return c;
}

awaitable<Result<StreamConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx, StreamConnPtr c,
                                                                 const Metadata& metadata) {
  if (!ctx) co_return co_await layers(std::move(c), metadata);
  auto done = net::SetupContextForConn(ctx, c);
  Error err;
  auto s = co_await layers(c, metadata);
  if (!s.ok()) err = s.error();
  // done is awaited on success and failure alike and gets a pointer to err, so the outcome is read
  // from err only after it returns.
  co_await done(&err);
  if (err) co_return err;
  co_return *s;
}

awaitable<Result<ConnPtr>> ShadowSocksR::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  // The server is resolved before the socket opens: ListenPacket needs its address, and each
  // datagram is sent to it.
  auto server = co_await resolveUDPAddr(ctx, "udp", addr, option_.Basic.IPVersion);
  if (!server.ok()) co_return server.error();
  auto udp = co_await dialer->ListenPacket(ctx, "udp", "", *(*server)->GetAddrPort());
  if (!udp.ok()) co_return udp.error();
  DatagramConnPtr pc = net::packet::NewEnhancePacketConn(*udp);
  // Outgoing datagrams pass the protocol first and the cipher second, so whatever the protocol
  // adds goes through the cipher too.
  pc = protocol_->PacketConn(cipher_->PacketConn(std::move(pc)));
  auto conn = std::make_shared<ssrPacketConn>(std::move(pc), *server);
  co_return PacketConnPtr(newPacketConn(std::move(conn), std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option, std::string providerName) {
  ShadowSocksROption opt = option;
  // Folding the two names into one lets the later test against "dummy" cover both. The change is
  // made in the copy, which is also what the adapter keeps as its option.
  if (opt.Cipher == "none") opt.Cipher = "dummy";
  std::string address = JoinHostPort(opt.Server, std::to_string(opt.Port));

  auto cipher = ss::PickCipher(opt.Cipher, {}, opt.Password);
  if (!cipher.ok())
    return wrapf(cipher.error(), "ssr {} cipher: {} initialize error: {}", address, opt.Cipher, cipher.error());
  ssr::tools::Bytes key;
  int ivSize = 0;
  if (opt.Cipher == "dummy") {
    // There is no stream cipher to supply a key here, so 16 bytes are derived from the password;
    // ivSize stays 0.
    key = ss::Kdf(opt.Password, 16);
  } else {
    auto stream = (*cipher)->StreamCipher();
    // A cipher that PickCipher accepts but that is not a stream cipher, such as an AEAD one, is
    // refused.
    if (!stream) return errorf("{} is not none or a supported stream cipher in ssr", opt.Cipher);
    key = stream->Key();
    ivSize = int(stream->IVSize());
  }

  ssr::obfs::Base obfsBase;
  obfsBase.Host = opt.Server;
  obfsBase.Port = opt.Port;
  obfsBase.Key = key;
  obfsBase.IVSize = ivSize;
  obfsBase.Param = opt.ObfsParam;
  auto obfs = ssr::obfs::PickObfs(opt.Obfs, std::move(obfsBase));
  if (!obfs.ok()) return wrapf(obfs.error(), "ssr {} initialize obfs error: {}", address, obfs.error());

  ssr::protocol::Base protocolBase;
  protocolBase.Key = key;
  // obfs is picked before the protocol because its overhead goes into the protocol's settings.
  protocolBase.Overhead = obfs->overhead;
  protocolBase.Param = opt.ProtocolParam;
  auto protocol = ssr::protocol::PickProtocol(opt.Protocol, std::move(protocolBase));
  if (!protocol.ok()) return wrapf(protocol.error(), "ssr {} initialize protocol error: {}", address, protocol.error());

  BaseOption base = ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::ShadowsocksR, std::move(providerName),
                                     opt.UDP, opt.Basic);
  auto r = std::make_shared<ShadowSocksR>(std::move(base), opt);
  // The constructor leaves the three layers unset. They are filled in before the adapter is
  // returned, since layers uses them without a check.
  r->cipher_ = *cipher;
  r->obfs_ = obfs->obfs;
  r->protocol_ = *protocol;
  r->SetDialer(opt.Basic.NewDialer(r->DialOptions()));
  return r;
}

}  // namespace krav::adapter::outbound
