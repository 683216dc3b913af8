// Random request paths against the controller's route patterns: the walk
// never reads past the path, parameters come out unescaped (or as sent when
// they do not decode), and a matching path keeps matching with a final
// slash.
#include "fuzz_check.hpp"
#include "hub/wire.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace controller_path_fuzz {

using namespace krav::hub::route;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  static const char* const patterns[] = {"/",
                                         "/proxies/{name}",
                                         "/proxies/{name}/delay",
                                         "/providers/proxies/{providerName}/{name}/healthcheck",
                                         "/connections/{id}",
                                         "/storage/{key}",
                                         "/debug/pprof/*",
                                         "/dns-query/*"};
  std::vector<std::string> params;
  for (const char* p : patterns) {
    if (!MatchPattern(p, path, params)) continue;
    size_t want = 0;
    for (std::string_view rest = p; !rest.empty(); rest.remove_prefix(1))
      if (rest.front() == '{') ++want;
    FUZZ_CHECK(params.size() == want);
    for (const auto& v : params) FUZZ_CHECK(!v.empty() || want == 0);
    if (path.empty() || path.back() != '/') {
      std::string slashed = std::string(path) + "/";
      std::vector<std::string> again;
      FUZZ_CHECK(MatchPattern(p, slashed, again));
      FUZZ_CHECK(again == params);
    }
  }
  std::string once = getEscapeParam(path);
  FUZZ_CHECK(once.size() <= path.size());
  FUZZ_CHECK(safeEqual(path, path));
  return 0;
}

}  // namespace controller_path_fuzz
