/*
 * Makes one server connection or one shared-session stream per flow. Each dial copies the base
 * configuration, fills in the destination, then either opens a stream on the shared session
 * (multiplex "on", TCP only) or runs dialAndHandshake and writes one KIP message that says what
 * the connection is for. Two clients are built on first use and kept between dials, the session
 * client and the HTTP tunnel client; a failed dial through one drops it, as does Close. NewSudoku
 * resolves the entry's settings once and must set the dialer before the first dial.
 */
#include "adapter/outbound/sudoku.hpp"

#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "net/conn/handshake.hpp"
#include "net/packet/packet.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/text.hpp"
#include "transport/sudoku/tunnel_binding.hpp"

namespace krav::adapter::outbound {

namespace sdk = transport::sudoku;

namespace {

std::string sudokuLowerTrim(std::string_view s) { return ToLower(sdk::trimSpace(s)); }

std::string sudokuServerAddress(const std::string& server, int port) {
  // A colon means an IPv6 literal, which needs brackets to keep its colons apart from the port's:
  // "::1" with 443 gives "[::1]:443".
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + std::to_string(port);
  return server + ":" + std::to_string(port);
}

}  // namespace

std::string normalizeHTTPMaskMultiplex(std::string_view text) {
  std::string m = sudokuLowerTrim(text);
  if (m == "on" || m == "auto") return m;
  // An unknown word such as "yes" is no error: it turns multiplexing off.
  return "off";
}

bool httpTunnelModeEnabled(std::string_view mode) {
  std::string m = sudokuLowerTrim(mode);
  // "legacy", which NewSudoku fills in for an empty mode, is not in this list, so it takes the
  // plain connection.
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

Sudoku::Sudoku(BaseOption base, SudokuOption option, sdk::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), baseConf_(std::move(conf)) {}

Result<sdk::ProtocolConfig> Sudoku::buildConfig(const Metadata* metadata) const {
  // The null test has to stay first, since the other two read through the pointer.
  if (!metadata || metadata->DstPort == 0 || !metadata->Valid())
    return Error::New("invalid metadata for sudoku outbound");
  // baseConf_ is shared by concurrent dials and const, so the destination goes into a copy.
  sdk::ProtocolConfig cfg = baseConf_;
  cfg.TargetAddress = metadata->RemoteAddress();
  if (auto st = cfg.ValidateClient(); !st.ok()) return st.error();
  return cfg;
}

sdk::tunnel::TunnelDialFunc Sudoku::dialFunc() const {
  auto d = dialer;
  // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
  // returned function must outlive the calls it starts.
  return [d](ContextPtr ctx, std::string network, std::string address) -> awaitable<Result<StreamConnPtr>> {
    co_return co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

// Returns a connection with the Sudoku handshake done. On the tunnel road the handshake runs as
// the tunnel's upgrade step; on the plain road it runs here, after the dial. cfg is read after
// suspensions, so the caller must keep it alive until the result is in.
awaitable<Result<StreamConnPtr>> Sudoku::dialAndHandshake(ContextPtr ctx, const sdk::ProtocolConfig* cfg) {
  if (!cfg) co_return Error::New("config is required");
  // A copy of its own: the mask flag can change without touching the caller's configuration, and
  // the upgrade step shares ownership, so the pointer it passes on stays valid.
  auto hsCfg = std::make_shared<sdk::ProtocolConfig>(*cfg);
  const bool tunnelRoad = !cfg->DisableHTTPMask && httpTunnelModeEnabled(cfg->HTTPMaskMode);
  // Inside a tunnel the tunnel is the mask: no legacy head again.
  if (tunnelRoad) hsCfg->DisableHTTPMask = true;
  sdk::tunnel::AsyncConnStep upgrade = [hsCfg](StreamConnPtr c) -> awaitable<Result<StreamConnPtr>> {
    auto rc = co_await sdk::ClientHandshake(std::move(c), hsCfg.get());
    if (!rc.ok()) co_return rc.error();
    co_return StreamConnPtr(*rc);
  };

  StreamConnPtr conn;
  Error err;
  if (tunnelRoad) {
    bool tried = false;
    // Only "auto" uses the kept client, and "ws" is left out even then. With "on", a UDP flow or
    // the shared session's own dial also comes through here and gets a single tunnel from the
    // branch below.
    if (normalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "auto" && sudokuLowerTrim(cfg->HTTPMaskMode) != "ws") {
      auto client = getOrCreateHTTPMaskClient(*cfg);
      if (client.ok()) {
        // Set once a client exists. If none could be made, that error is dropped and the single
        // tunnel below is tried; a failed dial on an existing client is reported without a second
        // try.
        tried = true;
        sdk::tunnel::TunnelDialOptions o;
        o.Mode = cfg->HTTPMaskMode;
        o.TLSEnabled = cfg->HTTPMaskTLSEnabled;
        o.HostOverride = cfg->HTTPMaskHost;
        o.PathRoot = cfg->HTTPMaskPathRoot;
        o.AuthKey = sdk::ClientAEADSeed(cfg->Key);
        o.Upgrade = upgrade;
        o.Multiplex = cfg->HTTPMaskMultiplex;
        o.DialContext = dialFunc();
        auto op = (*client)->DialTunnel(ctx, std::move(o));
        auto c = co_await std::move(op);
        if (c.ok()) {
          conn = *c;
        } else {
          err = c.error();
          // This dial still fails, but the next one starts with a new client.
          resetHTTPMaskClient();
        }
      }
    }
    if (!tried) {
      auto op = sdk::DialHTTPMaskTunnel(ctx, cfg->ServerAddress, cfg, dialFunc(), upgrade);
      auto c = co_await std::move(op);
      if (c.ok())
        conn = *c;
      else
        err = c.error();
    }
  } else {
    auto c = co_await dialer->DialContext(ctx, "tcp", cfg->ServerAddress);
    if (c.ok())
      conn = *c;
    else
      err = c.error();
  }
  // Past this point conn is set, which the code below relies on.
  if (err) co_return wrapf(err, "{} connect error: {}", cfg->ServerAddress, err);

  std::optional<net::HandshakeDone> done;
  // The background context never ends, so there is nothing to watch for.
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, conn);
  StreamConnPtr session = conn;
  // On the tunnel road the upgrade step has already done the handshake; a second one would go out
  // as data inside the session.
  if (!tunnelRoad) {
    auto rc = co_await sdk::ClientHandshake(conn, hsCfg.get());
    if (rc.ok())
      session = *rc;
    else
      err = rc.error();
  }
  // Gets err by pointer and may change it, so err is tested only afterwards.
  if (done) co_await (*done)(&err);
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  co_return session;
}

awaitable<Result<std::shared_ptr<sdk::MultiplexClient>>> Sudoku::getOrCreateMuxClient(ContextPtr ctx) {
  // Holds the mutex just long enough to copy the pointer, never across a co_await. The copy keeps
  // the client alive for the caller even if a reset drops the member meanwhile.
  auto usable = [this]() -> std::shared_ptr<sdk::MultiplexClient> {
    std::lock_guard g(muxPtrMu_);
    if (muxClient_ && muxClient_->session() && !muxClient_->IsClosed()) return muxClient_;
    return nullptr;
  };
  if (auto c = usable()) co_return c;
  // Held across the dial: concurrent first dials wait and share one.
  auto guard = co_await muxMu_.Lock();
  // A dial that waited for the lock finds the client its predecessor made. If that one failed, the
  // waiter goes on to dial with its own context.
  if (auto c = usable()) co_return c;
  // No destination is filled in: the session serves many, and each stream names its own in Dial.
  sdk::ProtocolConfig cfg = baseConf_;
  auto conn = co_await dialAndHandshake(ctx, &cfg);
  if (!conn.ok()) co_return conn.error();
  auto client = co_await sdk::StartMultiplexClient(*conn);
  if (!client.ok()) {
    (void)(*conn)->Close();
    co_return client.error();
  }
  std::lock_guard g(muxPtrMu_);
  muxClient_ = *client;
  co_return *client;
}

void Sudoku::resetMuxClient() {
  std::shared_ptr<sdk::MultiplexClient> old;
  {
    std::lock_guard g(muxPtrMu_);
    // Moved out under the lock and closed after it is released, so Close never runs with the mutex
    // held.
    old = std::move(muxClient_);
  }
  if (old) (void)old->Close();
}

awaitable<Result<StreamConnPtr>> Sudoku::dialMultiplex(ContextPtr ctx, std::string target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = co_await getOrCreateMuxClient(ctx);
    if (!client.ok()) co_return client.error();
    auto s = co_await (*client)->Dial(ctx, target);
    if (s.ok()) co_return *s;
    // Attempt 0 may meet a kept session that has died; dropping it makes attempt 1 dial a new one.
    // Failing to get a client at all ends the loop at once.
    resetMuxClient();
  }
  co_return Error::New("multiplex open stream failed");
}

Result<std::shared_ptr<sdk::tunnel::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(const sdk::ProtocolConfig& cfg) {
  // Holds just what the client is built from: server "srv" on 443 with TLS and a blank host gives
  // "srv:443|true|". Mode, path root and auth key travel with each dial instead.
  const std::string key = cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                          std::string(sdk::trimSpace(cfg.HTTPMaskHost));
  {
    std::lock_guard g(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  // Made without the lock, so two dials may both get here. The second look below keeps the client
  // stored first and discards the other.
  auto made = sdk::tunnel::NewTunnelClient(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost, dialFunc(), 32);
  if (!made.ok()) return made.error();
  std::shared_ptr<sdk::tunnel::TunnelClient> old;
  std::lock_guard g(httpMaskMu_);
  if (httpMaskClient_ && httpMaskKey_ == key) {
    (*made)->CloseIdleConnections();
    return httpMaskClient_;
  }
  // Dials still using the replaced client hold their own shared pointer to it.
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
  httpMaskClient_ = *made;
  httpMaskKey_ = key;
  return httpMaskClient_;
}

void Sudoku::resetHTTPMaskClient() {
  std::lock_guard g(httpMaskMu_);
  if (!httpMaskClient_) return;
  httpMaskClient_->CloseIdleConnections();
  httpMaskClient_.reset();
  httpMaskKey_.clear();
}

awaitable<Result<ConnPtr>> Sudoku::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto cfg = buildConfig(&metadata);
  if (!cfg.ok()) co_return cfg.error();
  if (normalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "on") {
    // The stream's opening carries the destination: no open message.
    auto s = co_await dialMultiplex(ctx, cfg->TargetAddress);
    if (!s.ok()) co_return s.error();
    co_return NewConn(std::move(*s), *this);
  }
  auto c = co_await dialAndHandshake(ctx, &*cfg);
  if (!c.ok()) co_return c.error();
  StreamConnPtr conn = *c;
  auto addr = sdk::EncodeAddress(cfg->TargetAddress);
  if (!addr.ok()) {
    (void)conn->Close();
    co_return wrapf(addr.error(), "encode target address failed: {}", addr.error());
  }
  // Must be written before the caller gets the connection, so that the address precedes any
  // payload. Until then nobody else owns conn, hence the Close on each failure.
  auto st = co_await sdk::WriteKIPMessage(conn.get(), sdk::KIPTypeOpenTCP, *addr);
  if (!st.ok()) {
    (void)conn->Close();
    co_return wrapf(st.error(), "send target address failed: {}", st.error());
  }
  co_return NewConn(std::move(conn), *this);
}

awaitable<Result<PacketConnPtr>> Sudoku::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // The caller's metadata is const, so ResolveUDP works on a copy; buildConfig comes after it to
  // check the resolved form.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto cfg = buildConfig(&m);
  if (!cfg.ok()) co_return cfg.error();
  // Never on the shared session: one flow, one connection.
  auto c = co_await dialAndHandshake(ctx, &*cfg);
  if (!c.ok()) co_return c.error();
  StreamConnPtr conn = *c;
  const std::span<const uint8_t> noPayload;
  // Unlike the open message in DialContext, this one has an empty payload: no destination is
  // written here.
  auto st = co_await sdk::WriteKIPMessage(conn.get(), sdk::KIPTypeStartUoT, noPayload);
  if (!st.ok()) {
    (void)conn->Close();
    co_return wrapf(st.error(), "start uot failed: {}", st.error());
  }
  auto pc = net::packet::NewThreadSafePacketConn(sdk::NewUoTPacketConn(std::move(conn)));
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewSudoku makes it.
  co_return PacketConnPtr(newPacketConn(std::move(pc), std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Sudoku::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Sudoku::Close() {
  resetMuxClient();
  resetHTTPMaskClient();
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option, std::string providerName) {
  if (option.Server.empty()) return Error::New("server is required");
  if (option.Port < 1 || option.Port > 65535) return errorf("invalid port: {}", option.Port);
  // A blank key would seed tables and record keys anyone can compute.
  if (sdk::trimSpace(option.Key).empty()) return Error::New("key is required");
  auto tableType = sdk::NormalizeTableType(option.TableType);
  if (!tableType.ok()) return tableType.error();

  sdk::ProtocolConfig conf = sdk::DefaultConfig();
  conf.ServerAddress = sudokuServerAddress(option.Server, option.Port);
  conf.Key = option.Key;
  auto [lo, hi] = sdk::ResolvePadding(option.PaddingMin, option.PaddingMax, 10, 30);
  conf.PaddingMin = lo;
  conf.PaddingMax = hi;
  conf.EnablePureDownlink = sdk::DerefBool(option.EnablePureDownlink, true);
  conf.HandshakeTimeoutSeconds = 5;
  // The mask is on unless switched off: an unset http-mask gives DisableHTTPMask false.
  conf.DisableHTTPMask = !option.HTTPMask.value_or(true);
  conf.HTTPMaskMode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  conf.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  conf.HTTPMaskHost = option.HTTPMaskHost;
  conf.HTTPMaskPathRoot = std::string(sdk::trimSpace(option.PathRoot));
  conf.HTTPMaskMultiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  // The group wins over the flat keys, and not only where it is filled in: disable, tls, host and
  // multiplex are replaced even when left out. So http-mask-multiplex "on" beside a group without
  // multiplex ends as "off". Only mode and path-root fall back to the flat keys.
  if (const auto& hm = option.HTTPMaskOptions) {
    conf.DisableHTTPMask = hm->Disable;
    conf.HTTPMaskTLSEnabled = hm->TLS;
    conf.HTTPMaskHost = hm->Host;
    if (!hm->Mode.empty()) conf.HTTPMaskMode = hm->Mode;
    if (auto root = sdk::trimSpace(hm->PathRoot); !root.empty()) conf.HTTPMaskPathRoot = std::string(root);
    auto mux = sdk::trimSpace(hm->Multiplex);
    conf.HTTPMaskMultiplex = mux.empty() ? "off" : std::string(mux);
  }
  auto tables = sdk::NewTablesWithCustomPatterns(sdk::ClientAEADSeed(option.Key), *tableType, option.CustomTable,
                                                 option.CustomTables);
  if (!tables.ok()) return wrapf(tables.error(), "build table(s) failed: {}", tables.error());
  if (tables->size() == 1)
    conf.Table = (*tables)[0];
  else
    conf.Tables = std::move(*tables);
  // An empty method keeps the one from DefaultConfig. This has to precede Validate and the
  // warning, which look at conf and not at the option.
  if (!option.AEADMethod.empty()) conf.AEADMethod = option.AEADMethod;
  // Checked now, not on every dial: an entry that can never connect fails
  // here instead of showing as running.
  if (auto st = conf.Validate(); !st.ok()) return st.error();
  if (conf.AEADMethod == "none")
    log::Warnln("[Sudoku] {}: aead-method none: hellos and data travel unauthenticated, readable and forgeable",
                option.Name);

  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Sudoku,
                                     std::move(providerName), true, option.Basic);
  auto s = std::make_shared<Sudoku>(std::move(base), option, std::move(conf));
  // Set after construction because DialOptions is asked of the finished adapter.
  s->SetDialer(option.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace krav::adapter::outbound
