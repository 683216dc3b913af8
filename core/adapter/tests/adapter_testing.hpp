// Shared pieces of the adapter tests: option maps from JSON text, a
// proxy's JSON form as an object and a destination by host name.
#pragma once

#include "common/adapter.hpp"
#include "common/json.hpp"
#include "common/structure/value.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace krav::adapter {

inline structure::Map MapOf(std::string_view jsonText) {
  auto v = structure::ParseJSON(jsonText);
  EXPECT_TRUE(v.ok()) << jsonText;
  return v.ok() && v->IsMap() ? *v->IfMap() : structure::Map();
}

inline boost::json::object JSONOf(const ProxyPtr& p) {
  auto text = p->MarshalJSON();
  EXPECT_TRUE(text.ok());
  auto parsed = json::Parse(*text);
  return parsed.ok() ? parsed->as_object() : boost::json::object();
}

inline Metadata ToHost(std::string host, uint16_t port) {
  Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

}  // namespace krav::adapter
