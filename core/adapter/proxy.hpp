// The proxy wrapper: an adapter with liveness, delay history and URL tests.
//
// Every adapter and group the core routes through is held as the Proxy
// that NewProxy makes. Liveness and delays are kept overall (the outcome
// of the last URL test of any URL) and per test URL; only URLTest changes
// them, never a dial.
#pragma once

#include "common/adapter.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace krav::adapter {

// How many delay records a history keeps, overall and per URL.
inline constexpr size_t kDelayHistoryLength = 10;
// The delay that means "no usable delay known".
inline constexpr uint16_t kNoDelay = 0xFFFF;

// Wraps an adapter as a Proxy; starts alive with empty histories.
ProxyPtr NewProxy(std::shared_ptr<ProxyAdapter> adapter);

// unified-delay: when on, URLTest times a second request over the same
// connection, so connection set-up is left out of the delay.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// Called after every URL test with the URL, the proxy's name and the delay
// (0 on failure). Runs on the testing task and must not block; an empty
// function removes it.
using URLTestDelayHook = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetURLTestDelayHook(URLTestDelayHook hook);

// The destination of a test URL: its port, else 80 for http and 443 for
// https; any other scheme without a port fails with "%s scheme not Support".
Result<Metadata> urlToMetadata(std::string_view rawURL);

}  // namespace krav::adapter
