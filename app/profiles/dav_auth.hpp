// HTTP authentication of the WebDAV client: the parser of a
// "www-authenticate" value and the Basic and Digest (MD5, MD5-sess; qop
// auth and auth-int) answers. No Qt, so the fuzz tree parses with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::profiles {

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm = "MD5";  // "MD5" or "MD5-sess" (as the server wrote it)
  std::string qop;                // the offered list, as given
  bool stale = false;
};

enum class AuthScheme { none, basic, digest };

// Which scheme the header names: Digest wins over Basic.
AuthScheme challengedScheme(std::string_view header);
// The Digest challenge's parameters; none when the header has no
// well-formed Digest challenge or asks for an algorithm we lack.
std::optional<DigestChallenge> parseDigestChallenge(std::string_view header);

std::string basicAuthorization(std::string_view user, std::string_view password);

struct DigestRequest {
  std::string method;
  std::string uri;         // the request target as sent
  std::string bodyMd5Hex;  // for auth-int: MD5 of the body
  unsigned nonceCount = 1;
  std::string cnonce;
};

// The "Authorization" value; qop "auth" when offered, else "auth-int",
// else none (the old RFC 2069 form).
std::string digestAuthorization(const DigestChallenge& c, std::string_view user, std::string_view password,
                                const DigestRequest& r);

std::string md5Hex(std::string_view bytes);

}  // namespace tarvix::profiles
