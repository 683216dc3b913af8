/*
 * Prepares the additions for a server's flows and builds the handler that uses them.
 */
#include "listener/safety/prologue.hpp"

#include "adapter/inbound/builders.hpp"

namespace krav::listener::safety {

adapter::inbound::Additions ServerAdditions(std::string_view defaultName, bool allowPrivate,
                                            adapter::inbound::Additions additions) {
  if (additions.empty())
    additions = {adapter::inbound::WithInName(std::string(defaultName)), adapter::inbound::WithSpecialRules("")};
  // Appended after the defaults are chosen, so the rule also covers additions the caller supplied
  // and never makes an empty list look filled.
  if (!allowPrivate) additions.push_back(adapter::inbound::WithPrivateDestinationsOff());
  return additions;
}

Result<ServerPrologue> StartServer(std::string_view defaultName, bool allowPrivate,
                                   adapter::inbound::Additions additions, sing::ListenerConfig config) {
  additions = ServerAdditions(defaultName, allowPrivate, std::move(additions));
  // Copied, not moved, because the same list is returned in the prologue.
  config.Additions = additions;
  auto h = sing::NewListenerHandler(std::move(config));
  if (!h.ok()) return h.error();
  return ServerPrologue{std::move(additions), *h};
}

}  // namespace krav::listener::safety
