// Protocol sniffers: they read the name a client asks for from its own first
// bytes (the HTTP Host header, the TLS server name, the server name inside a
// QUIC Initial packet). The stream sniffers are pure functions of the bytes
// they get; the QUIC sniffer watches a flow's datagrams through a wrapper of
// its packet sender.
#pragma once

#include "common/metadata.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "common/utils/ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace krav::component::sniffer {

enum class Type : int {
  TLS = 0,
  HTTP,
  QUIC,
};
// "TLS", "HTTP", "QUIC"; "Unknown" outside the table.
std::string_view String(Type t) noexcept;

using Bytes = std::span<const uint8_t>;
using PortRanges = utils::IntRanges<uint16_t>;

// The fixed errors of the sniffers, compared by identity.
const Error& ErrNoClue();           // "not enough information for making a decision"
const Error& ErrNotHTTPMethod();    // "not an HTTP method"
const Error& ErrNotTLS();           // "not TLS header"
const Error& ErrNotClientHello();   // "not client hello"
const Error& ErrHostIsIP();         // "host is ip"
const Error& ErrUnsupported();      // "unsupported sniffer"
const Error& ErrNotQUIC();          // "not QUIC"
const Error& ErrNotQUICInitial();   // "not QUIC initial packet"

// What SniffData found: the name, or an error. needAtLeast > 0 with the
// error says that the data were too few and how many bytes, counted from the
// start, would let the sniffer decide.
struct Sniffed {
  std::string host;
  Error err;
  size_t needAtLeast = 0;

  bool ok() const noexcept { return !err; }
};

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // Used in log lines.
  virtual std::string_view Protocol() const = 0;
  virtual Sniffed SniffData(Bytes data) const = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<const Sniffer>;

// Applies a sniffed name to a flow's metadata (the dispatcher's checks and
// replacement).
using ReplaceDomain = std::function<void(Metadata&, const std::string&)>;

// A sniffer that needs several packets of a flow.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

// The ports and network every sniffer holds.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(PortRanges ports, NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string_view Protocol() const override { return "unknown"; }
  Sniffed SniffData(Bytes) const override;  // fails with "TODO"
  NetWork SupportNetwork() const override { return network_; }
  // Every port when no range is given; both ends included.
  bool SupportPort(uint16_t port) const override;

 private:
  PortRanges ports_;
  NetWork network_;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports, uint8_t version = 0)
      : BaseSniffer(std::move(ports), NetWork::TCP), version_(version) {}
  std::string_view Protocol() const override;  // "http1", "http2", "unknown"
  Sniffed SniffData(Bytes data) const override;

 private:
  uint8_t version_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::TCP) {}
  std::string_view Protocol() const override { return "tls"; }
  Sniffed SniffData(Bytes data) const override;
};

class QuicSniffer final : public BaseSniffer, public MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::UDP) {}
  std::string_view Protocol() const override { return "quic"; }
  // Always "unsupported sniffer": it reads flows only through its wrapper.
  Sniffed SniffData(Bytes) const override;
  PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const override;
};

// The Host header of an HTTP/1 request: lower-cased, without its port.
Result<std::string> SniffHTTP(Bytes data);
// The server name of a TLS record holding a ClientHello.
Sniffed SniffTLS(Bytes data);
// The server name of a ClientHello handshake message (from its type byte).
Result<std::string> ReadClientHello(Bytes data);

// One sniffer of the kind; an empty port list means the kind's default port
// (TLS 443, HTTP 80, QUIC 443). Kinds outside the table: "unsupported sniffer".
Result<SnifferPtr> NewSniffer(Type type, bool overrideDest, PortRanges ports);

}  // namespace krav::component::sniffer
