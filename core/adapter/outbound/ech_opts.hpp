// The `ech-opts` block of TLS-based adapters: Encrypted Client Hello with a
// fixed configuration list or one looked up in DNS at every handshake.
#pragma once

#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "component/ech/config.hpp"

#include <memory>
#include <string>

namespace krav::adapter::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // an ECHConfigList, standard base64 with padding; empty: from DNS
  std::string QueryServerName;  // whose HTTPS record gives the list; empty: the TLS server name

  void describe(structure::Fields& v) {
    v("enable,omitempty", Enable);
    v("config,omitempty", Config);
    v("query-server-name,omitempty", QueryServerName);
  }

  // The client setting; null when ECH is off. A config that is not base64
  // fails with "base64 decode ech config string failed: <decoder error>".
  Result<std::shared_ptr<component::ech::Config>> Parse() const;
};

}  // namespace krav::adapter::outbound
