/*
 * Builds an immutable address from two texts and the real address behind them.
 */
#include "net/conn/custom_addr.hpp"

namespace krav::net {

CustomAddrPtr NewCustomAddr(std::string networkStr, std::string addrStr, AddrPtr rawAddr) {
  return std::make_shared<const customAddr>(std::move(networkStr), std::move(addrStr), std::move(rawAddr));
}

}  // namespace krav::net
