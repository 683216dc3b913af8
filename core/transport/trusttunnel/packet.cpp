/*
 * Reads and writes UDP datagrams as frames, a head followed by the payload, on a tunnel's byte
 * stream. Both readers take a fixed-size head, parse it and leave the payload to readPayload; both
 * writers check for an IP address and leave the rest to writeFrame. Frames follow one another
 * without separators, so callers must keep to one reader and one writer at a time.
 */
#include "transport/trusttunnel/packet.hpp"

#include "common/defer.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"

#include <array>

namespace krav::transport::trusttunnel {

namespace {

// The payload into b's free room, or the whole frame dropped when it does
// not fit.
awaitable<Result<AddrPort>> readPayload(StreamConn& body, buf::Buffer& b, const FrameHead& h) {
  if (h.payload > b.FreeLen()) {
    // The payload must still be consumed, or the next read would take its bytes for a head.
    auto st = co_await net::Discard(body, h.payload);
    if (!st.ok()) co_return st.error();
    co_return net::deadline::ErrShortBuffer();
  }
  if (h.payload > 0) {
    auto room = b.FreeBytes().first(h.payload);
    auto st = co_await net::ReadFull(body, room);
    if (!st.ok()) co_return st.error();
    b.Extend(h.payload);
  }
  co_return h.addr;
}

awaitable<Status> writeFrame(StreamConn& body, buf::Buffer&& given, size_t headSize,
                             const std::function<Status(std::span<uint8_t>, size_t)>& put, const Flusher* flush) {
  // Taking the buffer over here lets the deferred release cover each return below.
  buf::Buffer b = std::move(given);
  buf::Buffer head;
  Defer release([&] {
    b.Release();
    head.Release();
  });
  // Read before ExtendHeader, which makes the head part of b and so changes its length.
  size_t payload = b.Len();
  // With enough room in front, head and payload go out in one write; otherwise the head needs its
  // own buffer and write.
  if (b.Start() >= headSize) {
    if (auto st = put(b.ExtendHeader(headSize), payload); !st.ok()) co_return st;
  } else {
    head = buf::Buffer::NewSize(headSize);
    if (auto st = put(head.Extend(headSize), payload); !st.ok()) co_return st;
    auto w = co_await body.Write(head.Bytes());
    if (!w.ok()) co_return w.error();
  }
  // An empty datagram whose head was written separately has nothing left to send.
  if (b.Len() > 0) {
    auto w = co_await body.Write(b.Bytes());
    if (!w.ok()) co_return w.error();
  }
  if (flush && *flush) co_return (*flush)();
  co_return Status{};
}

}  // namespace

awaitable<Result<AddrPort>> ReadPacketFromServer(StreamConn& body, buf::Buffer& b) {
  std::array<uint8_t, kServerHead> head;
  auto st = co_await net::ReadFull(body, head);
  if (!st.ok()) co_return st.error();
  auto h = ParseServerHead(head);
  if (!h) co_return h.error();
  co_return co_await readPayload(body, b, *h);
}

awaitable<Result<AddrPort>> ReadPacketFromClient(StreamConn& body, buf::Buffer& b) {
  std::array<uint8_t, kClientFixedHead> head;
  auto st = co_await net::ReadFull(body, head);
  if (!st.ok()) co_return st.error();
  auto h = ParseClientHead(head);
  if (!h) co_return h.error();
  // The name follows the fixed head and is not used, but has to be skipped to reach the payload.
  if (h->nameLen > 0) {
    auto d = co_await net::Discard(body, h->nameLen);
    if (!d.ok()) co_return d.error();
  }
  co_return co_await readPayload(body, b, *h);
}

awaitable<Status> WritePacketToServer(StreamConn& body, buf::Buffer&& b, const SocksAddr& dst) {
  if (!dst.IsIp()) {
    // The buffer was handed over by the caller, so it is released on refusal too.
    b.Release();
    co_return ErrOnlySupportIP();
  }
  AddrPort to{dst.Ip(), dst.Port()};
  co_return co_await writeFrame(
      body, std::move(b), ClientHeadSize(),
      [&](std::span<uint8_t> out, size_t n) { return PutClientHead(out, to, n); }, nullptr);
}

awaitable<Status> WritePacketToClient(StreamConn& body, buf::Buffer&& b, const SocksAddr& src, const Flusher& flush) {
  if (!src.IsIp()) {
    b.Release();
    co_return ErrOnlySupportIP();
  }
  AddrPort from{src.Ip(), src.Port()};
  co_return co_await writeFrame(
      body, std::move(b), kServerHead,
      [&](std::span<uint8_t> out, size_t n) { return PutServerHead(out, from, n); }, &flush);
}

}  // namespace krav::transport::trusttunnel
