// The QUIC sniffer's wrapper of a new flow's packet sender: every datagram
// passes on unchanged; the Initial ones are read until the ClientHello is
// whole, and the name is applied when the flow is routed.
#include "component/sniffer/quic.hpp"

#include "common/async.hpp"
#include "common/context.hpp"

#include <chrono>
#include <mutex>

namespace krav::component::sniffer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSniffWait = 3s;

// The wrapper of a new flow's sender while its Initial packets are read.
class quicPacketSender final : public PacketSender {
 public:
  quicPacketSender(PacketSenderPtr sender, ReplaceDomain replace)
      : sender_(std::move(sender)), replace_(std::move(replace)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    chClose_ = std::move(ctx);
    fire_ = std::move(cancel);
  }
  ~quicPacketSender() override { fire_(Error()); }

  void AddMapping(const Metadata& original, const Metadata& sent) override { sender_->AddMapping(original, sent); }
  IpAddr RestoreReadFrom(const IpAddr& from) override { return sender_->RestoreReadFrom(from); }
  awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr writeBack) override {
    return sender_->Process(std::move(conn), std::move(writeBack));
  }

  void Send(PacketAdapterPtr packet) override {
    if (packet) {
      std::lock_guard l(mu_);
      if (!closed_) {
        Error err = reader_.Read(packet->Data());
        if (err || reader_.Done()) closeLocked();
      }
    }
    sender_->Send(std::move(packet));
  }

  awaitable<Error> DoSniff(Metadata& metadata) override {
    if (!chClose_->Done()) {
      auto [wait, cancel] = Context::WithTimeout(chClose_, kSniffWait);
      (void)co_await WaitDone(wait);
      cancel(Error());
    }
    std::optional<std::string> host;
    {
      std::lock_guard l(mu_);
      if (closed_) host = result_;
      closeLocked();  // after the wait, later packets only pass
    }
    if (host && replace_) replace_(metadata, *host);
    co_return co_await sender_->DoSniff(metadata);
  }

  void Close() override {
    sender_->Close();
    std::lock_guard l(mu_);
    closeLocked();
  }

 private:
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    result_ = reader_.Host();
    reader_.Reset();
    fire_(Error());
  }

  PacketSenderPtr sender_;
  ReplaceDomain replace_;
  std::mutex mu_;  // guards everything below
  QuicInitialReader reader_;
  std::optional<std::string> result_;
  bool closed_ = false;
  ContextPtr chClose_;  // ends when sniffing ends
  CancelFunc fire_;
};

}  // namespace

Sniffed QuicSniffer::SniffData(Bytes) const { return {{}, ErrUnsupported()}; }

PacketSenderPtr QuicSniffer::WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace krav::component::sniffer
