// Any bytes as a "www-authenticate" value: the scheme choice and the
// Digest challenge parser never crash; a parsed challenge has a supported
// algorithm, and the answer built from it is one header line.
#include "fuzz_check.hpp"
#include "profiles/dav_auth.hpp"
#include "profiles/text.hpp"

#include <cstdint>
#include <string_view>

namespace dav_challenge_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::profiles;
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto scheme = challengedScheme(header);
  auto digest = parseDigestChallenge(header);
  if (!digest) return 0;
  FUZZ_CHECK(scheme == AuthScheme::digest);
  auto alg = lowerAscii(digest->algorithm);
  FUZZ_CHECK(alg == "md5" || alg == "md5-sess");
  auto answer = digestAuthorization(*digest, "user", "pass",
                                    DigestRequest{.method = "PUT", .uri = "/Tessarvind/backup.zip",
                                                  .bodyMd5Hex = md5Hex(""), .cnonce = "0123456789abcdef"});
  FUZZ_CHECK(answer.rfind("Digest username=\"user\"", 0) == 0);
  // One header line: nothing from the server splits it.
  FUZZ_CHECK(answer.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  FUZZ_CHECK(answer.find("response=\"") != std::string::npos);
  return 0;
}

}  // namespace dav_challenge_fuzz
