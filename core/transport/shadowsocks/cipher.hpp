// The Shadowsocks ciphers by name: PickCipher's table (case-blind names
// and aliases, for the Trojan layer and the inbound servers), and the
// method provider the ss adapter uses (the configuration's exact-case
// names, the request framing, datagrams to one server).
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/shadowsocks/shadowstream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace krav::transport::shadowsocks {

namespace shadowaead2022 {
class Cipher;
}

// A found cipher: wraps streams and datagram sockets, and seals single
// packets. Read-only and shared by every connection made from it.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual StreamConnPtr StreamConn(StreamConnPtr c) const = 0;
  // Every datagram sealed on its own; the plaintext is the caller's.
  DatagramConnPtr PacketConn(DatagramConnPtr pc) const;
  // The packet into dst (a prefix of it), and the plaintext of a packet in
  // place (a part of it).
  virtual Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext) const = 0;
  virtual Result<std::span<uint8_t>> Unpack(std::span<uint8_t> packet) const = 0;
  // Bytes a packet adds to its plaintext.
  virtual size_t Overhead() const = 0;
  virtual bool IsDummy() const { return false; }
  // The stream cipher beneath a stream-cipher record (ShadowsocksR keys its
  // plug-ins with it); null for the others.
  virtual shadowstream::CipherPtr StreamCipher() const { return nullptr; }
};
using CipherPtr = std::shared_ptr<const Cipher>;

CipherPtr NewAeadCipher(shadowaead::CipherPtr c);
CipherPtr NewStreamCipher(shadowstream::CipherPtr c);
CipherPtr NewDummyCipher();

// name in any case, or an alias; key empty derives it from password.
// "cipher not supported" for anything else.
Result<CipherPtr> PickCipher(std::string_view name, Bytes key, std::string_view password);

// The "not part of this build" cause of methods this build does not carry.
Error NotInThisBuild(std::string_view what);

// A method of the ss adapter.
class Method {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Exact-case names; "unknown method: NAME" for others. The clock serves
  // the 2022 methods (the corrected clock when empty).
  static Result<std::shared_ptr<const Method>> New(const std::string& name, const std::string& password,
                                                   Clock clock = {});

  // Sends the request (the target in SOCKS5 form) at once.
  awaitable<Result<StreamConnPtr>> DialConn(StreamConnPtr c, std::vector<uint8_t> target) const;
  // The request leaves with the first write (or before the first read).
  StreamConnPtr DialEarlyConn(StreamConnPtr c, std::vector<uint8_t> target) const;
  // Datagrams to any target through the server; pc sends to server.
  DatagramConnPtr DialPacketConn(DatagramConnPtr pc, AddrPtr server) const;

  // The classic cipher; null for a 2022 method.
  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  explicit Method(CipherPtr c) : cipher_(std::move(c)) {}
  explicit Method(std::shared_ptr<const shadowaead2022::Cipher> c) : edition2022_(std::move(c)) {}
  CipherPtr cipher_;
  std::shared_ptr<const shadowaead2022::Cipher> edition2022_;
};
using MethodPtr = std::shared_ptr<const Method>;

// The length of the SOCKS5 address at the start of b; 0 when b does not
// start with a whole one.
size_t SocksAddrLen(std::span<const uint8_t> b);
// The socket address of a SOCKS5 address with an IP; null for a name.
AddrPtr SocksAddrToUDP(std::span<const uint8_t> addr);

}  // namespace krav::transport::shadowsocks
