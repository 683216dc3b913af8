// The app's YAML writer: any JSON value, written and read back by
// yaml-cpp (the core's reader), is the same value; no text becomes a key.
#include "core/tests/yaml_round_trip.hpp"
#include "core/yaml_text.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace yaml_text_fuzz {

int TestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 24;
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec, {},
                                            options);
  if (ec) return 0;
  const std::string text = tarvix::core::encodeYaml(v);
  YAML::Node n;
  try {
    n = YAML::Load(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unreadable YAML (%s):\n%s\n", e.what(), text.c_str());
    __builtin_trap();
  }
  std::string why;
  if (!tarvix::core::testing::sameAsYaml(v, n, &why)) {
    std::fprintf(stderr, "round trip changed the value (%s):\n%s\n", why.c_str(), text.c_str());
    __builtin_trap();
  }
  return 0;
}

}  // namespace yaml_text_fuzz
