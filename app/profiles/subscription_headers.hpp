// The two response headers subscription servers use: "content-disposition"
// for the file name and "subscription-userinfo" for the usage counters; and
// the proxy rule of the app's own requests. Plain C++.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::profiles {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // The one value of the header (names compare case-insensitively); none
  // when absent; a header sent more than once is an error (also when it
  // arrives joined with commas). For comma-free headers only.
  krav::Result<std::optional<std::string>> header(std::string_view name) const;
};

// The RFC 5987 "filename*" (percent-decoded UTF-8) when it holds "''",
// else "filename"; none when neither is there.
std::optional<std::string> fileNameFromContentDisposition(const std::optional<std::string>& value);
// "upload=1; download=2; total=3; expire=4": exact keys, decimal values,
// missing or unparsable ones 0, the last of a repeated key wins.
foundation::SubscriptionInfo parseSubscriptionInfo(const std::optional<std::string>& value);

// "DIRECT" for 127.0.0.1 and the panel's hosts (compared in lower case),
// "PROXY localhost:<mixedPort>" while started, else "DIRECT".
std::string coreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                          const std::vector<std::string>& panelDirectHosts);

}  // namespace tarvix::profiles
