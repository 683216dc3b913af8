// Random request paths against the masquerade's file mapping: a path is
// refused or names a file under the root, never the root's parent, never
// through "." or ".." segments, an encoded separator or a NUL.
#include "fuzz_check.hpp"
#include "listener/hysteria2/masquerade.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hysteria2_masquerade_path_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::listener::hysteria2;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  for (std::string_view root : {"/srv/site", "/srv/site/", "/"}) {
    std::string out = MapMasqueradePath(root, path);
    if (out.empty()) continue;
    std::string base(root);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    FUZZ_CHECK(out.starts_with(base));
    std::string rest = out.substr(base.size());
    FUZZ_CHECK(rest.empty() || rest[0] == '/' || base == "/");
    FUZZ_CHECK(rest.find('\0') == std::string::npos && rest.find('\\') == std::string::npos);
    FUZZ_CHECK(rest.find("//") == std::string::npos);
    std::string segs = "/" + rest + "/";
    FUZZ_CHECK(segs.find("/../") == std::string::npos && segs.find("/./") == std::string::npos);
  }
  return 0;
}

}  // namespace hysteria2_masquerade_path_fuzz
