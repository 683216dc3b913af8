// Browser-like request headers: a user agent whose version moves with the
// calendar, Chromium's client hints and the fetch headers.
#pragma once

#include "transport/xhttp/config.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace krav::transport::xhttp {

// The "User-Agent" value that drops the header so the HTTP layer's own
// default (none, for ours) applies.
inline constexpr std::string_view kLibraryDefaultKeyword = "beast";

using SysSeconds = std::chrono::sys_seconds;

int ChromeVersion(SysSeconds now, double r);
int FirefoxVersion(SysSeconds now, double r);
std::string SafariVersion(SysSeconds now, double r);
std::string CurlVersion(SysSeconds now, double r);

struct BrowserVersions {
  int Chrome = 0;
  int Firefox = 0;
  std::string Safari;
  std::string Curl;
};
// Each version with its own draw; Default() is made once, at first use,
// from the clock and the ordinary random source.
BrowserVersions ComputeBrowserVersions(SysSeconds now, double rChrome, double rFirefox, double rSafari,
                                       double rCurl);
const BrowserVersions& DefaultBrowserVersions();

std::string ChromeBrands(int c, bool edge);

void TryDefaultHeadersWith(Header& h, std::string_view profile);
void TryDefaultHeadersWith(Header& h, std::string_view profile, const BrowserVersions& v);

}  // namespace krav::transport::xhttp
