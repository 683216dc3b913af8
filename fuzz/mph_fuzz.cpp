// The MPH matcher group over random patterns and texts: the input is a list
// of lines, each a kind byte and a pattern, then texts after an empty line.
// Building and matching must not crash or read outside the tables, and a
// full or domain pattern must match itself (lower-cased).
#include "common/strings.hpp"
#include "component/geodata/strmatcher/strmatcher.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace mph_fuzz {

using namespace krav::component::geodata::strmatcher;

using krav::ToLower;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  MphMatcherGroup g(1);
  std::vector<std::string> selfMatching;
  bool texts = false;
  std::vector<std::string_view> queries;
  int patterns = 0;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!texts && line.empty()) {
      texts = true;
      continue;
    }
    if (texts) {
      queries.push_back(line);
      continue;
    }
    if (++patterns > 64) continue;
    // Regular expressions are left to their own engine's fuzzing.
    const auto kind = static_cast<Type>(static_cast<uint8_t>(line[0]) % 3);
    std::string_view p = line.substr(1);
    if (!g.AddPattern(p, kind).ok()) continue;
    if (kind == Type::Full || kind == Type::Domain) selfMatching.push_back(ToLower(p));
  }
  g.Build();
  for (auto q : queries) (void)g.Match(ToLower(q));
  for (const auto& p : selfMatching)
    if (g.Match(p).empty()) std::abort();
  ACAutomaton ac;
  for (auto q : queries) ac.Add(q);
  ac.Build();
  for (auto q : queries)
    if (!ac.Match(q)) std::abort();
  return 0;
}

}  // namespace mph_fuzz
