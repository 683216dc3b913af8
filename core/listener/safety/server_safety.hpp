// Small rules every protocol server follows at its start.
#pragma once

#include "common/conn.hpp"
#include "common/result.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace krav::listener::safety {

// `allow-insecure` on a socket without TLS: the clients' credentials cross
// the network in the clear. Logged once, by the listener's New.
void WarnInsecure(std::string_view kind, std::string_view listenerName);

// What New opened so far; closed again when New fails at a later address
// or step, so a failed start leaves no socket and no accept loop behind.
class OpenedSockets {
 public:
  OpenedSockets() = default;
  ~OpenedSockets() {
    if (!released_) CloseAll();
  }
  OpenedSockets(const OpenedSockets&) = delete;
  OpenedSockets& operator=(const OpenedSockets&) = delete;

  void Add(StreamListenerPtr l) { sockets_.push_back(std::move(l)); }
  // New succeeded: the listener keeps them.
  std::vector<StreamListenerPtr> Release() {
    released_ = true;
    return std::move(sockets_);
  }
  void CloseAll() {
    for (auto& s : sockets_) (void)s->Close();
    sockets_.clear();
  }

 private:
  std::vector<StreamListenerPtr> sockets_;
  bool released_ = false;
};

}  // namespace krav::listener::safety
