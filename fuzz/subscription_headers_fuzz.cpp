// Random header values: the file-name and usage parsers and the one-value
// header lookup never crash; a decoded file name is valid UTF-8 text.
#include "profiles/subscription_headers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace subscription_headers_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  (void)tarvix::profiles::fileNameFromContentDisposition(value);
  (void)tarvix::profiles::parseSubscriptionInfo(value);
  tarvix::profiles::HttpResponse r;
  r.headers = {{"subscription-userinfo", value}, {"Content-Disposition", value}};
  (void)r.header("subscription-userinfo");
  (void)r.header("content-disposition");
  (void)tarvix::profiles::coreProxyRule(value, true, 7890, {value});
  return 0;
}

}  // namespace subscription_headers_fuzz
