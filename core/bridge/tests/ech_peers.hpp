// The peers of the ECH tests through the real core: the ECH test server
// for the inner name ech.example (public name public.example), the HTTPS
// records that unbound serves for it, a trojan entry that takes its list
// from DNS, and a client through the mixed port.
#pragma once

#include "common/structure/text.hpp"
#include "testing/raw_http.hpp"
#include "testing/tls13_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

namespace krav::bridge::ech_peers {

inline testsupport::TestTLS13ServerOptions ServerOptions() {
  testsupport::TestTLS13ServerOptions o;
  o.CertNames = {"ech.example"};
  o.ECHKeys = {testsupport::MakeECHKey("public.example", 7)};
  return o;
}

// ech.example carries the server's list, plain.example an HTTPS record
// without one.
inline std::vector<std::string> HttpsRecords(const testsupport::TestTLS13Server& server) {
  auto list = server.ConfigList();
  const std::string ech = structure::text::EncodeBase64(list.data(), list.size());
  return {"ech.example. 60 IN HTTPS 1 . alpn=\"h2\" ech=" + ech, "plain.example. 60 IN HTTPS 1 . alpn=\"h2\""};
}

// A config whose only route is a trojan entry on the server with the TLS
// server name sni and ECH from DNS (echOpts: the keys besides enable);
// dns: the DNS section, empty for none.
inline std::string TrojanConfig(uint16_t mixedPort, uint16_t serverPort, const std::string& sni,
                                const std::string& echOpts, const std::string& dns) {
  return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n{}"
                     "proxies:\n"
                     "  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: pw,\n"
                     "     sni: {}, skip-cert-verify: true, ech-opts: {{enable: true{}}}}}\n"
                     "rules:\n  - MATCH,tj\n",
                     mixedPort, dns, serverPort, sni, echOpts.empty() ? "" : ", " + echOpts);
}

// What comes back through the mixed port for a CONNECT and data: the echo
// server returns the trojan request and the data behind it.
inline std::string Through(uint16_t mixedPort, const std::string& data) {
  return testsupport::ExchangeFd(mixedPort, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n" + data, std::chrono::seconds(10),
                                 [&data](const std::string& got) { return got.find(data) != std::string::npos; });
}

// data went through, and the server's connection number n (from 1)
// accepted the inner hello for inner.
inline void ExpectEchRoundTrip(uint16_t mixedPort, const testsupport::TestTLS13Server& server, size_t n,
                               const std::string& data, const std::string& inner = "ech.example") {
  std::string got = Through(mixedPort, data);
  EXPECT_NE(got.find(data), std::string::npos) << got.substr(0, 200);
  auto seen = server.WaitSeen(n);
  ASSERT_GE(seen.size(), n);
  const auto& s = seen[n - 1];
  EXPECT_TRUE(s.ECHAccepted) << s.Error;
  EXPECT_EQ(s.OuterServerName, "public.example");
  EXPECT_EQ(s.InnerServerName, inner);
}

}  // namespace krav::bridge::ech_peers
