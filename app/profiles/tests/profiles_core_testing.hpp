// The subscription document of the profiles tests against the real core
// (unit and interop).
#pragma once

namespace tarvix::profiles {

inline constexpr const char* kDoc =
    "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: Proxies, type: select, proxies: [s1, DIRECT]}\n"
    "rules:\n  - DOMAIN,example.com,Proxies\n  - MATCH,DIRECT\n";

}  // namespace tarvix::profiles
