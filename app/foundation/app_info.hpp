// Fixed facts about the app that several areas share.
#pragma once

#include <string_view>

namespace tarvix::foundation {

// The name the user sees; also the TUN device's default name and the base
// of the log file's name.
inline constexpr std::string_view kAppDisplayName = "Tessarvind";
// The folders of the app's data: <application data>/<company>/<product>.
inline constexpr std::string_view kCompanyName = "Tarvix";
inline constexpr std::string_view kProductName = kAppDisplayName;

// The default URL of delay tests: an HTTPS endpoint that answers 204.
inline constexpr std::string_view kConnectivityCheckUrl = "https://www.gstatic.com/generate_204";

}  // namespace tarvix::foundation
