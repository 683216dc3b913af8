// The ECH setting of a TLS client: where its ECHConfigList comes from.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krav::component::ech {

struct Config {
  // The ECHConfigList for a handshake with serverName; asked at handshake time.
  std::function<awaitable<Result<std::vector<uint8_t>>>(ContextPtr, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};

}  // namespace krav::component::ech
