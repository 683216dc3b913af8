/*
 * Keeps one process-wide parser function behind a mutex. ParseNameServers copies it out under the
 * lock and runs the copy after release, so a slow parser does not hold up SetNameServerParser.
 */
#include "dns/name_server_parser.hpp"

#include <mutex>

namespace krav::dns {

namespace {
struct Slot {
  std::mutex mu;
  NameServerParser parser;
};
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}
}  // namespace

void SetNameServerParser(NameServerParser parser) {
  std::lock_guard l(slot().mu);
  slot().parser = std::move(parser);
}

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers) {
  NameServerParser p;
  {
    std::lock_guard l(slot().mu);
    p = slot().parser;
  }
  if (!p) return errorf("no name-server parser installed");
  return p(servers);
}

}  // namespace krav::dns
