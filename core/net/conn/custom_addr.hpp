// An address with a network name and a text of its own over a real one: a
// UDP flow can then carry, for example, its inbound's type name and a flow
// identifier while RawAddr keeps where it really comes from.
#pragma once

#include "common/netip.hpp"

#include <memory>
#include <string>

namespace krav::net {

// Network and String are the address's own; RawAddr is the real address.
class CustomAddr : public Addr {};
using CustomAddrPtr = std::shared_ptr<const CustomAddr>;

class customAddr final : public CustomAddr {
 public:
  customAddr(std::string networkStr, std::string addrStr, AddrPtr rawAddr)
      : networkStr_(std::move(networkStr)), addrStr_(std::move(addrStr)), rawAddr_(std::move(rawAddr)) {}

  std::string Network() const override { return networkStr_; }
  std::string String() const override { return addrStr_; }
  AddrPtr RawAddr() const override { return rawAddr_; }

 private:
  std::string networkStr_;
  std::string addrStr_;
  AddrPtr rawAddr_;
};

CustomAddrPtr NewCustomAddr(std::string networkStr, std::string addrStr, AddrPtr rawAddr);

}  // namespace krav::net
