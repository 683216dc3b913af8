// Shared pieces of the outbound interop tests: a proxy from its JSON entry,
// the user id the v2ray peers know, and the file the web peer serves.
#pragma once

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "testing/files.hpp"

#include <string>

namespace krav::adapter::outbound {

inline const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The proxy an entry describes, or null when it does not parse.
inline ProxyPtr Parse(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return nullptr;
  auto p = ParseProxy(*v->IfMap());
  return p.ok() ? *p : nullptr;
}

inline std::string Payload() { return testsupport::RandomBytes(300000, 11); }

}  // namespace krav::adapter::outbound
