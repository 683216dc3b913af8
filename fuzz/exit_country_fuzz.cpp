// Any text as the core's exit-country answer: the reader keeps it without
// its surrounding blanks (never longer, no blank at either end), and a flag
// path is given only for two letters a-z, under the flags folder, in lower
// case.
#include "fuzz_check.hpp"
#include "pages/proxies/group_list.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace exit_country_fuzz {

namespace px = tarvix::pages::proxies;

int TestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string code = px::readExitCountryAnswer(text);
  FUZZ_CHECK(code.size() <= text.size());
  FUZZ_CHECK(text.find(code) != std::string_view::npos);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  FUZZ_CHECK(code.empty() || (!blank(code.front()) && !blank(code.back())));
  FUZZ_CHECK(px::readExitCountryAnswer(code) == code);
  const auto path = px::flagAssetPath(code);
  if (path) {
    FUZZ_CHECK(code.size() == 2);
    FUZZ_CHECK(path->size() == std::string("assets/images/flags/xx.png").size());
    FUZZ_CHECK(path->rfind("assets/images/flags/", 0) == 0);
    for (char c : path->substr(20, 2)) FUZZ_CHECK(c >= 'a' && c <= 'z');
  }
  return 0;
}

}  // namespace exit_country_fuzz
