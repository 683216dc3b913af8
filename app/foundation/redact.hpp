// Removes secrets from texts bound for a log: the query, fragment and user
// part of URLs (subscription tokens), whole share links of proxy protocols,
// values of secret-named keys ("password=...", "token: ...", JSON
// "secret": "..."), long hexadecimal runs such as the device key, and UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::foundation {

inline constexpr std::string_view kRedacted = "<redacted>";

std::string redactSecrets(std::string_view text);

// Only the URLs of the text redacted as above (query, fragment, user part,
// share links): the rows of a failures dialog, whose other words the user
// needs to read.
std::string redactUrlQueries(std::string_view text);

}  // namespace tarvix::foundation
