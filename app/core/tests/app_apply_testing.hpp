// Shared by the app controller's apply tests (unit and interop): the
// two-node profile document and readers of the groups and selections.
#pragma once

#include "app_testing.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>

namespace tarvix::core {
namespace {

using namespace testing;


inline std::string profileDocument(int alphaPort, int zetaPort) {
  return "proxies:\n"
         "  - {name: zeta, type: socks5, server: 127.0.0.1, port: " + std::to_string(zetaPort) + "}\n"
         "  - {name: alpha, type: socks5, server: 127.0.0.1, port: " + std::to_string(alphaPort) + "}\n"
         "proxy-groups:\n"
         "  - {name: Proxies, type: select, proxies: [zeta, alpha, DIRECT]}\n"
         "  - {name: Other, type: select, proxies: [alpha, zeta]}\n"
         "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
         "rules:\n  - MATCH,Proxies\n";
}

inline std::vector<std::string> memberNames(const std::vector<f::Group>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (g.name == name) {
      std::vector<std::string> out;
      for (const auto& p : g.all) out.push_back(p.name);
      return out;
    }
  return {};
}

inline std::string nowOf(const f::ProxiesData& data, const std::string& group) {
  const f::Json* j = data.proxies.find(group);
  if (!j || !j->value().is_object()) return "";
  const auto* now = j->value().get_object().if_contains("now");
  return now && now->is_string() ? std::string(now->get_string()) : "";
}


class AppApply : public AppWorld {};

}  // namespace
}  // namespace tarvix::core
