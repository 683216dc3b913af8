/*
 * Holds the one process-wide host in a function-local static; readers get a pointer into it, null
 * while empty.
 */
#include "shell/page_host.hpp"

namespace tarvix::shell {

namespace {
std::optional<PageHost>& slot() {
  static std::optional<PageHost> host;
  return host;
}
}  // namespace

void setPageHost(std::optional<PageHost> host) { slot() = std::move(host); }

const PageHost* pageHost() { return slot() ? &*slot() : nullptr; }

}  // namespace tarvix::shell
