// The Sudoku adapter: TCP and UDP (over TCP) to a Sudoku server on one of
// four roads: a plain connection (optionally behind the legacy HTTP mask),
// an HTTP tunnel per connection, one shared tunnel client per adapter that
// keeps its HTTP connections for reuse (multiplex "auto"), or one shared
// multiplex session per adapter (multiplex "on", TCP only).
//
// No third-party Sudoku program has been tried against it: the core's own
// listener is its only proven peer.
#pragma once

#include "adapter/outbound/base.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/mux.hpp"
#include "transport/sudoku/tunnel/client.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// httpmask: the grouped form of the HTTP-mask keys.
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;

  void describe(structure::Fields& v) {
    v("disable,omitempty", Disable);
    v("mode,omitempty", Mode);
    v("tls,omitempty", TLS);
    v("host,omitempty", Host);
    v("path-root,omitempty", PathRoot);
    v("multiplex,omitempty", Multiplex);
  }
};

// A `proxies` entry of type sudoku.
struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("key", Key);
    v("aead-method,omitempty", AEADMethod);
    v("padding-min,omitempty", PaddingMin);
    v("padding-max,omitempty", PaddingMax);
    v("table-type,omitempty", TableType);
    v("enable-pure-downlink,omitempty", EnablePureDownlink);
    v("http-mask,omitempty", HTTPMask);
    v("http-mask-mode,omitempty", HTTPMaskMode);
    v("http-mask-tls,omitempty", HTTPMaskTLS);
    v("http-mask-host,omitempty", HTTPMaskHost);
    v("path-root,omitempty", PathRoot);
    v("http-mask-multiplex,omitempty", HTTPMaskMultiplex);
    v("httpmask,omitempty", HTTPMaskOptions);
    v("custom-table,omitempty", CustomTable);
    v("custom-tables,omitempty", CustomTables);
  }
};

// "on", "auto", else "off" (trimmed, any case).
std::string normalizeHTTPMaskMultiplex(std::string_view text);
// "stream", "poll", "auto" and "ws" (trimmed, any case).
bool httpTunnelModeEnabled(std::string_view mode);

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  // Drops the shared clients; a later dial makes them again.
  Error Close() override;

  const SudokuOption& Option() const { return option_; }
  const transport::sudoku::ProtocolConfig& BaseConf() const { return baseConf_; }

  // The per-dial configuration: the destination filled in and checked.
  Result<transport::sudoku::ProtocolConfig> buildConfig(const Metadata* metadata) const;

 private:
  awaitable<Result<StreamConnPtr>> dialAndHandshake(ContextPtr ctx, const transport::sudoku::ProtocolConfig* cfg);
  awaitable<Result<StreamConnPtr>> dialMultiplex(ContextPtr ctx, std::string target);
  awaitable<Result<std::shared_ptr<transport::sudoku::MultiplexClient>>> getOrCreateMuxClient(ContextPtr ctx);
  void resetMuxClient();
  Result<std::shared_ptr<transport::sudoku::tunnel::TunnelClient>> getOrCreateHTTPMaskClient(
      const transport::sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();
  transport::sudoku::tunnel::TunnelDialFunc dialFunc() const;

  SudokuOption option_;
  const transport::sudoku::ProtocolConfig baseConf_;
  // Held across the shared session's dial, so concurrent first dials share
  // it: an async lock.
  AsyncMutex muxMu_;
  std::mutex muxPtrMu_;  // guards muxClient_ for Close, which cannot wait
  std::shared_ptr<transport::sudoku::MultiplexClient> muxClient_;
  std::mutex httpMaskMu_;
  std::shared_ptr<transport::sudoku::tunnel::TunnelClient> httpMaskClient_;
  std::string httpMaskKey_;
};

// providerName is "" for the configuration's own proxies. The protocol
// configuration is checked here (all but the destination), so an entry
// that could never dial fails at once.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
