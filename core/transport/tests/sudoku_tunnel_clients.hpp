// Test support for the tunnel client: a direct TCP dial function, and an
// echo of patterned bytes through one tunnel.
#pragma once

#include "transport/sudoku/tunnel/client.hpp"

#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace krav::transport::sudoku::tunnel::tunnel_testing {

using namespace std::chrono_literals;

inline TunnelDialFunc ClientTcpDial(std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [dials](ContextPtr, std::string, std::string address) -> awaitable<Result<StreamConnPtr>> {
    if (dials) ++*dials;
    auto colon = address.rfind(':');
    auto ip = IpAddr::Parse(address.substr(0, colon));
    if (!ip) co_return ip.error();
    uint16_t port = uint16_t(std::stoi(address.substr(colon + 1)));
    AddrPort to{*ip, port};
    auto connect = net::socket::TcpConn::Connect(to);
    auto c = co_await std::move(connect);
    if (!c) co_return c.error();
    co_return StreamConnPtr(*c);
  };
}

inline std::vector<uint8_t> ClientPattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

inline awaitable<Status> ClientWriteAll(StreamConnPtr c, const std::vector<uint8_t>* data) {
  for (size_t at = 0; at < data->size(); at += 100000) {
    auto w = co_await c->Write(std::span<const uint8_t>(*data).subspan(at, std::min<size_t>(100000, data->size() - at)));
    if (!w.ok()) co_return w.error();
  }
  co_return Status();
}

inline awaitable<std::vector<uint8_t>> ClientReadN(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  std::vector<uint8_t> b(65536);
  while (out.size() < n) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
    out.insert(out.end(), b.begin(), b.begin() + long(*r));
  }
  co_return out;
}

// Echoes size bytes through one tunnel; true when they came back intact.
inline awaitable<bool> ClientEcho(std::string address, TunnelDialOptions o, size_t size, uint32_t seed) {
  auto op = DialTunnel(Context::Background(), std::move(address), std::move(o));
  auto c = co_await std::move(op);
  if (!c) co_return false;
  auto data = ClientPattern(size, seed);
  auto reader = testsupport::Start(ClientReadN(*c, size));
  auto st = co_await ClientWriteAll(*c, &data);
  // The reader runs on a task of its own: wait for it without blocking.
  while (reader.wait_for(0s) != std::future_status::ready) co_await Sleep(5ms);
  bool same = st.ok() && reader.get() == data;
  (void)(*c)->Close();
  co_return same;
}


}  // namespace krav::transport::sudoku::tunnel::tunnel_testing
