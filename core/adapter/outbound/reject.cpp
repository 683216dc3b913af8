/*
 * Answers flows locally without opening a network connection. A dial succeeds and returns a stub
 * stream: the plain one ends at once, the drop one holds its reader for a while first. UDP flows
 * get a stub that swallows writes and has nothing to read. The factories at the end of the adapter
 * part differ in name, type and the drop flag.
 */
#include "adapter/outbound/reject.hpp"

#include "common/buf/buffer.hpp"

namespace krav::adapter::outbound {

Reject::Reject(BaseOption option, bool drop, DropSleeper sleeper)
    : Base(std::move(option)), drop(drop), sleeper(std::move(sleeper)) {
  // The rule targets are not real adapters: their id stays all zero.
  if (tp == AdapterType::Pass || tp == AdapterType::PassRule) id = utils::UUID{};
}

awaitable<Result<ConnPtr>> Reject::DialContext(ContextPtr, const Metadata&) {
  // One instance serves all plain rejects, as its methods keep no state; a dropConn is made per
  // dial because it carries the sleeper.
  static const auto nop = std::make_shared<nopConn>();
  StreamConnPtr inner;
  if (drop) {
    inner = std::make_shared<dropConn>(sleeper);
  } else {
    inner = nop;
  }
  ConnPtr c = NewConn(std::move(inner), *this);
  co_return c;
}

awaitable<Result<PacketConnPtr>> Reject::ListenPacketContext(ContextPtr, const Metadata&) {
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  PacketConnPtr pc = newPacketConn(std::make_shared<nopPacketConn>(), std::move(self));
  co_return pc;
}

awaitable<Status> Reject::ResolveUDP(ContextPtr, Metadata& metadata) const {
  // An unresolved name gets the zero address, which spares a DNS lookup for a flow that goes
  // nowhere.
  if (!metadata.Resolved()) metadata.DstIP = IpAddr::V4(0, 0, 0, 0);
  co_return Status();
}

namespace {

std::shared_ptr<Reject> NewBuiltinReject(std::string name, AdapterType type, bool drop, DropSleeper sleeper = nullptr) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = type;
  opt.UDP = true;
  return std::make_shared<Reject>(std::move(opt), drop, std::move(sleeper));
}

}  // namespace

std::shared_ptr<Reject> NewReject() { return NewBuiltinReject("REJECT", AdapterType::Reject, false); }
std::shared_ptr<Reject> NewRejectDrop(DropSleeper sleeper) {
  return NewBuiltinReject("REJECT-DROP", AdapterType::RejectDrop, true, std::move(sleeper));
}
std::shared_ptr<Reject> NewPass() { return NewBuiltinReject("PASS", AdapterType::Pass, false); }
std::shared_ptr<Reject> NewPassRule() { return NewBuiltinReject("PASS-RULE", AdapterType::PassRule, false); }
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return NewBuiltinReject(option.Name, AdapterType::Reject, false);
}

// nopConn

awaitable<Result<size_t>> nopConn::Read(std::span<uint8_t>) { co_return ErrEof(); }
awaitable<Result<size_t>> nopConn::Write(std::span<const uint8_t>) { co_return ErrEof(); }
awaitable<Status> nopConn::ReadBuffer(buf::Buffer&) { co_return ErrEof(); }
awaitable<Status> nopConn::WriteBuffer(buf::Buffer&& b) {
  // Takes the buffer over, so its memory is released when this coroutine ends and not left with
  // the caller.
  buf::Buffer dropped = std::move(b);
  co_return ErrEof();
}

// dropConn

awaitable<Status> dropConn::ReadBuffer(buf::Buffer&) {
  // An injected sleeper replaces the real wait, so the hold can be driven without time passing.
  if (sleeper_) {
    co_await sleeper_(kDropHold);
  } else {
    co_await Sleep(kDropHold);
  }
  co_return ErrEof();
}

// nopPacketConn

awaitable<Result<std::pair<size_t, AddrPtr>>> nopPacketConn::ReadFrom(std::span<uint8_t>) { co_return ErrEof(); }
// Claims the full length was sent, so the sender sees no error and carries on.
awaitable<Result<size_t>> nopPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr) { co_return b.size(); }
awaitable<Result<PacketRead>> nopPacketConn::WaitReadFrom() { co_return ErrEof(); }

AddrPtr nopPacketConn::LocalAddr() const {
  static const AddrPtr addr = std::make_shared<UdpAddr>(IpAddr::V4(0, 0, 0, 0), 0);
  return addr;
}

}  // namespace krav::adapter::outbound
