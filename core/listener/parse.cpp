#include "listener/parse.hpp"

#include <array>

namespace krav::listener {
namespace {

// The keys every listener type shares; the rest stay in Options.
struct ListenerHead {
  std::string Name;
  std::string Type;
  int Port = 0;
  std::string Listen = "0.0.0.0";

  void describe(structure::Fields& v) {
    v("name", Name);
    v("type", Type);
    v("port", Port);
    v("listen,omitempty", Listen);
  }
};

constexpr std::array<std::string_view, 5> kSupportedTypes = {"http", "socks", "mixed", "redir", "tproxy"};

}  // namespace

bool IsSupportedListenerType(std::string_view type) noexcept {
  for (auto t : kSupportedTypes)
    if (t == type) return true;
  return false;
}

Result<ConfiguredListener> ParseListener(const structure::Map& options) {
  const structure::Value* type = options.Find("type");
  if (!type || !type->IsString()) return errorf("missing type");
  if (!IsSupportedListenerType(*type->IfString())) return errorf("unsupported listener type: {}", *type->IfString());

  ListenerHead head;
  if (Error err = structure::InboundDecoder().Decode(options, &head)) return err;
  ConfiguredListener out;
  out.Name = std::move(head.Name);
  out.Type = std::move(head.Type);
  out.Port = head.Port;
  out.Listen = std::move(head.Listen);
  out.Options = options;
  return out;
}

}  // namespace krav::listener
