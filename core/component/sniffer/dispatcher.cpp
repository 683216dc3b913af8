/*
 * Looks for a host name in the first bytes of a TCP connection or in UDP packets and writes it
 * into the flow's metadata. Both paths ask shouldOverride first, then use sniffers that cover the
 * destination port, and pass the name through domainCanReplace before replaceDomain stores it. TCP
 * only peeks at the buffered connection, so the bytes stay there for later readers, and it keeps a
 * capped failure count per skipKey to pass over flows whose key keeps failing. UDP does not use
 * that count.
 */
#include "component/sniffer/dispatcher.hpp"

#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "common/strings.hpp"
#include "net/conn/bufio_reader.hpp"

#include <algorithm>
#include <cctype>

namespace krav::component::sniffer {

namespace {

// A failed peek that the network caused (a deadline, a reset), as opposed
// to the client ending its stream or the look-ahead being too small.
bool IsNetworkError(const Error& err) {
  return !err.Is(ErrorKind::Eof) && !err.Is(net::ErrBufferFull()) && !err.Is(net::ErrReaderDetached());
}

bool AnyDomain(const std::vector<DomainMatcherPtr>& list, std::string_view host) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m && m->MatchDomain(host); });
}

bool AnyIP(const std::vector<IpMatcherPtr>& list, const IpAddr& ip) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m && m->MatchIp(ip); });
}

// Peeks n bytes within the sniffing wait.
awaitable<net::PeekResult> PeekWithin(const net::BufferedConnPtr& conn, size_t n) {
  conn->SetReadDeadline(Clock::now() + kSniffPeekTimeout);
  auto peeked = co_await conn->Peek(n);
  // Reset even when the peek failed, so that the short sniffing deadline does not stay on the
  // connection and cut later reads.
  conn->SetReadDeadline(TimePoint{});
  co_return peeked;
}

}  // namespace

bool IsDomainName(std::string_view s) {
  size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  char last = '.';
  bool nonNumeric = false;
  size_t partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The loop checks a label's length and ending only when a dot closes it, so the last label is
  // checked here.
  if (last == '-' || partlen > 63) return false;
  return nonNumeric;
}

Result<SnifferPtr> NewSniffer(Type type, bool /*overrideDest*/, PortRanges ports) {
  auto orDefault = [&ports](uint16_t port) {
    return ports.empty() ? PortRanges{utils::Range<uint16_t>(port, port)} : ports;
  };
  switch (type) {
    case Type::TLS: return SnifferPtr(std::make_shared<TLSSniffer>(orDefault(443)));
    case Type::HTTP: return SnifferPtr(std::make_shared<HTTPSniffer>(orDefault(80)));
    case Type::QUIC: return SnifferPtr(std::make_shared<QuicSniffer>(orDefault(443)));
  }
  return ErrUnsupported();
}

Dispatcher::Dispatcher()
    : skipList_(std::make_unique<lru::LruCache<std::string, uint8_t>>(lru::WithSize(kSkipCacheSize),
                                                                       lru::WithAge(kSkipCacheAgeSeconds))) {}

Result<DispatcherPtr> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  // The map iterates in the order of its Type keys, and the sniffers are later tried in that same
  // order. One that can't be made fails the whole dispatcher.
  for (const auto& [type, sc] : config.Sniffers) {
    auto s = NewSniffer(type, sc.OverrideDest, sc.Ports);
    if (!s.ok()) {
      log::Errorln("Sniffer name[{}] is error", String(type));
      return s.error();
    }
    d->sniffers_.push_back({*s, sc});
  }
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  return d;
}

std::string Dispatcher::skipKey(const Metadata& metadata) const { return metadata.AddrPort().String(); }

// The skip lists win over all that follows. After them, a flow without a host is sniffed when
// parsePureIp_ is set, a RedirHost flow when forceDnsMapping_ is set, and the rest only when the
// host matches the force list.
bool Dispatcher::shouldOverride(const Metadata& metadata) const {
  if (AnyIP(skipDstAddress_, metadata.DstIP)) return false;
  if (AnyIP(skipSrcAddress_, metadata.SrcIP)) return false;
  if (metadata.Host.empty() && parsePureIp_) return true;
  if (metadata.DNSMode == DNSMode::RedirHost && forceDnsMapping_) return true;
  return AnyDomain(forceDomain_, metadata.Host);
}

void Dispatcher::cacheSniffFailed(const Metadata& metadata) {
  skipList_->Compute(skipKey(metadata), [](const uint8_t& old, bool loaded) {
    // TCPSniff skips once the count is above 5, so 6 is enough; stopping there keeps the uint8_t
    // from wrapping round to 0 and opening the key again.
    uint8_t n = loaded ? old : 0;
    return std::pair<uint8_t, bool>{static_cast<uint8_t>(std::min<int>(n + 1, 6)), false};
  });
}

uint8_t Dispatcher::FailureCount(const Metadata& metadata) { return skipList_->Get(skipKey(metadata)).first; }

bool Dispatcher::domainCanReplace(const std::string& host) const {
  if (host == "." || !IsDomainName(host)) return false;
  return !AnyDomain(skipDomain_, host);
}

void Dispatcher::replaceDomain(Metadata& metadata, const std::string& name, bool overrideDest) const {
  // Names enter the metadata lower-cased, as the inbounds write theirs.
  std::string host = ToLower(name);
  metadata.SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", String(metadata.NetWork),
                 metadata.SourceDetail(), metadata.RemoteAddress(), metadata.Host, host);
    metadata.Host = host;
    metadata.DstIP = IpAddr();
  }
  metadata.DNSMode = DNSMode::Normal;
}

// metadata is held by reference across the waits, so the caller must keep it alive until the
// outcome is there.
awaitable<SniffOutcome> Dispatcher::TCPSniff(net::BufferedConnPtr conn, Metadata& metadata) {
  if (!shouldOverride(metadata)) co_return SniffOutcome::NotFound;
  const Entry* match = nullptr;
  for (const auto& e : sniffers_) {
    auto net = e.sniffer->SupportNetwork();
    if ((net == NetWork::TCP || net == NetWork::ALLNet) && e.sniffer->SupportPort(metadata.DstPort)) {
      match = &e;
      break;
    }
  }
  if (!match) co_return SniffOutcome::NotFound;
  const bool overrideDest = match->config.OverrideDest;
  const bool forced = AnyDomain(forceDomain_, metadata.Host);
  if (!forced) {
    auto [count, found] = skipList_->Get(skipKey(metadata));
    if (found && count > 5) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", skipKey(metadata));
      co_return SniffOutcome::NotFound;
    }
  }
  bool closed = false;
  auto host = co_await sniffDomain(conn, metadata, closed);
  if (!host.ok()) {
    if (!forced) cacheSniffFailed(metadata);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                 metadata.SrcIP.IsValid() ? metadata.SrcIP.String() : std::string("invalid IP"), metadata.SrcPort,
                 metadata.String(), metadata.DstPort);
    co_return closed ? SniffOutcome::Closed : SniffOutcome::NotFound;
  }
  if (!domainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    // A rejected name leaves the failure count as it was: it is neither a failure nor a success.
    co_return SniffOutcome::NotFound;
  }
  skipList_->Delete(skipKey(metadata));
  replaceDomain(metadata, *host, overrideDest);
  co_return SniffOutcome::Found;
}

awaitable<Result<std::string>> Dispatcher::sniffDomain(const net::BufferedConnPtr& conn, const Metadata& metadata,
                                                       bool& closed) {
  const std::string dst = metadata.DstIP.IsValid() ? metadata.DstIP.String() : std::string("invalid IP");
  for (const auto& e : sniffers_) {
    const auto& s = *e.sniffer;
    if (s.SupportNetwork() != NetWork::TCP || !s.SupportPort(metadata.DstPort)) continue;
    // Waits for the client to speak. A network error, a missed deadline included, closes the
    // connection and sets closed; a stream that simply ended is not closed here. Either way no
    // other sniffer is tried.
    auto first = co_await PeekWithin(conn, 1);
    if (first.err) {
      if (IsNetworkError(first.err)) {
        cacheSniffFailed(metadata);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip", dst, s.Protocol());
        conn->Close();
        closed = true;
      }
      co_return first.err;
    }
    auto all = co_await conn->Peek(conn->Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", dst, s.Protocol(), all.err);
      continue;
    }
    Sniffed got = s.SniffData(all.data);
    // The sniffer can name how many bytes it needs. It gets one more try once that many are there;
    // if they don't arrive in time, the next sniffer is asked and the connection stays open.
    if (got.err && got.needAtLeast > 0) {
      auto more = co_await PeekWithin(conn, got.needAtLeast);
      if (more.err) {
        log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", dst, s.Protocol(), more.err);
        continue;
      }
      got = s.SniffData(more.data);
    }
    if (got.err) continue;
    // A literal address is not a name, so the next sniffer gets its turn.
    if (IpAddr::Parse(got.host).ok()) continue;
    co_return std::move(got.host);
  }
  co_return Error::New("all sniffer failed");
}

PacketSenderPtr Dispatcher::UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) {
  if (!packet) return sender;
  Metadata& metadata = packet->Metadata();
  if (!shouldOverride(metadata)) return sender;
  // shared_from_this needs a dispatcher owned by a shared_ptr, as NewDispatcher makes it.
  std::shared_ptr<const Dispatcher> self = shared_from_this();  // the flow finishes with this dispatcher
  for (const auto& e : sniffers_) {
    auto net = e.sniffer->SupportNetwork();
    if ((net != NetWork::UDP && net != NetWork::ALLNet) || !e.sniffer->SupportPort(metadata.DstPort)) continue;
    const bool overrideDest = e.config.OverrideDest;
    ReplaceDomain replace = [self, overrideDest](Metadata& m, const std::string& host) {
      if (self->domainCanReplace(host)) {
        self->replaceDomain(m, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    // A multi-packet sniffer is given the callback to keep, which is why that holds self and its
    // own copy of overrideDest. Its sender is returned at once and ends the search, whereas a
    // single-packet sniffer that fails on this packet lets the next one try.
    if (auto* multi = dynamic_cast<const MultiPacketSniffer*>(e.sniffer.get()))
      return multi->WrapperSender(sender, std::move(replace));
    Sniffed got = e.sniffer->SniffData(packet->Data());
    if (got.err) continue;
    replace(metadata, got.host);
    return sender;
  }
  return sender;
}

}  // namespace krav::component::sniffer
