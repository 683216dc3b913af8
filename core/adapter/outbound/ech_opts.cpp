/*
 * Turns the ECH options into a callback that yields a configuration list whenever it is called. A
 * fixed list is decoded once during parsing, so bad base64 fails there, while a failed DNS lookup
 * shows up only when the callback runs.
 */
#include "adapter/outbound/ech_opts.hpp"

#include "common/structure/text.hpp"
#include "component/resolver/ech_lookup.hpp"
#include "component/resolver/resolver.hpp"

#include <utility>
#include <vector>

namespace krav::adapter::outbound {

namespace {

using ConfigList = std::vector<uint8_t>;

// The coroutine holds its own reference to the list, so it does not depend on the callback object
// staying alive; the caller gets a copy.
awaitable<Result<ConfigList>> fixedList(std::shared_ptr<const ConfigList> list) { co_return *list; }

// The resolver is read at every call: a DNS apply may have replaced it.
awaitable<Result<ConfigList>> lookUpList(ContextPtr ctx, std::string name) {
  auto resolver = component::resolver::ProxyServerHostResolver();
  co_return co_await component::resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                                 std::move(resolver));
}

}  // namespace

Result<std::shared_ptr<component::ech::Config>> ECHOptions::Parse() const {
  if (!Enable) return std::shared_ptr<component::ech::Config>();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto decoded = structure::text::DecodeBase64(Config);
    if (!decoded.ok()) return errorf("base64 decode ech config string failed: {}", decoded.error());
    auto list = std::make_shared<const ConfigList>(std::move(*decoded));
    cfg->GetEncryptedClientHelloConfigList = [list](ContextPtr, std::string) { return fixedList(list); };
    return cfg;
  }
  // A configured query name wins: with "a.example" set, a handshake for "b.example" still looks up
  // "a.example".
  cfg->GetEncryptedClientHelloConfigList = [queryName = QueryServerName](ContextPtr ctx, std::string serverName) {
    return lookUpList(std::move(ctx), queryName.empty() ? std::move(serverName) : queryName);
  };
  return cfg;
}

}  // namespace krav::adapter::outbound
