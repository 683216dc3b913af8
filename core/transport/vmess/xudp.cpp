/*
 * Carries datagrams over one byte stream by wrapping each in a length-prefixed frame. WriteTo
 * builds and sends one frame under writeMu_, while ReadFrom loops over incoming frames until one
 * holds data. The two directions share only the stream and dst_, which stands in when a caller or
 * a frame gives no address.
 */
#include "transport/vmess/xudp.hpp"

#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/vmess/header.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vmess {

namespace {

AddrPtr addrOf(std::span<const uint8_t> socks) {
  auto a = socks5::ToSocksAddr(socks);
  return std::make_shared<SocksAddr>(std::move(a));
}

}  // namespace

awaitable<Result<std::pair<size_t, AddrPtr>>> XUDPConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    uint8_t two[2];
    if (auto st = co_await net::ReadFull(*stream_, two); !st.ok()) co_return st.error();
    size_t l = size_t(two[0]) << 8 | two[1];
    if (l < 4) co_return ErrEof();
    std::vector<uint8_t> meta(l);
    if (auto st = co_await net::ReadFull(*stream_, meta); !st.ok()) co_return st.error();
    auto m = ParseXUDPMeta(meta);
    if (!m.ok()) co_return m.error();
    if (m->status == kFrameEnd) co_return ErrEof();
    if (!m->socksAddr.empty()) lastFrom_ = addrOf(m->socksAddr);
    if (!m->hasData) continue;
    // The data is read out even for a keep-alive, since skipping it would leave the stream in the
    // middle of a frame.
    if (auto st = co_await net::ReadFull(*stream_, two); !st.ok()) co_return st.error();
    size_t length = size_t(two[0]) << 8 | two[1];
    std::vector<uint8_t> data(length);
    if (length > 0)
      if (auto st = co_await net::ReadFull(*stream_, data); !st.ok()) co_return st.error();
    if (m->status == kFrameKeepAlive || length == 0) continue;
    // A buffer shorter than the datagram gets its first bytes; the rest is dropped, as with UDP.
    size_t n = std::min(b.size(), length);
    std::memcpy(b.data(), data.data(), n);
    co_return std::pair<size_t, AddrPtr>(n, lastFrom_ ? lastFrom_ : dst_);
  }
}

awaitable<Result<size_t>> XUDPConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  if (b.empty()) co_return size_t(0);
  if (b.size() > 65535) co_return Error::New("packet too large");
  auto addr = socks5::ParseAddrToSocksAddr(to ? to : dst_);
  if (!addr || addr->empty()) co_return Error::New("address is invalid");
  auto guard = co_await writeMu_.Lock();
  std::vector<uint8_t> frame;
  if (!opened_) {
    frame = EncodeXUDPFrame(kFrameNew, addr->Bytes(), globalID_, b);
  } else {
    frame = EncodeXUDPFrame(kFrameKeep, addr->Bytes(), std::nullopt, b);
  }
  if (frame.empty()) co_return Error::New("address is invalid");
  auto w = co_await stream_->Write(frame);
  if (!w.ok()) co_return w.error();
  // Set only after a successful write, so that a failed first send leaves the next one to open the
  // flow.
  opened_ = true;
  co_return b.size();
}

}  // namespace krav::transport::vmess
