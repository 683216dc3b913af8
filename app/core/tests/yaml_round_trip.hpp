// Whether YAML text, read by yaml-cpp (the reader the core uses), gives
// back exactly a JSON value: every text a non-plain scalar with the same
// characters, so nothing in a text can turn into a key, a number or a
// null. Shared by the unit test and the fuzz target.
#pragma once

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

namespace tarvix::core::testing {

inline bool sameAsYaml(const boost::json::value& v, const YAML::Node& n, std::string* why = nullptr) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  switch (v.kind()) {
    case boost::json::kind::object: {
      if (v.get_object().empty()) return n.IsMap() && n.size() == 0 ? true : fail("empty map");
      if (!n.IsMap() || n.size() != v.get_object().size()) return fail("map size");
      std::map<std::string, YAML::Node> byKey;
      for (const auto& e : n) {
        if (!e.first.IsScalar()) return fail("key kind");
        byKey[e.first.Scalar()] = e.second;
      }
      if (byKey.size() != v.get_object().size()) return fail("duplicate keys");
      for (const auto& e : v.get_object()) {
        auto it = byKey.find(std::string(e.key()));
        if (it == byKey.end()) return fail("missing key " + std::string(e.key()));
        if (!sameAsYaml(e.value(), it->second, why)) return false;
      }
      return true;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (!n.IsSequence() || n.size() != a.size()) return fail("list size");
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameAsYaml(a[i], n[i], why)) return false;
      return true;
    }
    case boost::json::kind::string:
      if (!n.IsScalar() || n.Tag() != "!") return fail("text not quoted: " + std::string(v.get_string()));
      return n.Scalar() == v.get_string() ? true : fail("text changed: " + std::string(v.get_string()));
    case boost::json::kind::null:
      return n.IsNull() ? true : fail("null");
    case boost::json::kind::bool_:
      return n.IsScalar() && n.Tag() == "?" && n.Scalar() == (v.get_bool() ? "true" : "false") ? true : fail("bool");
    case boost::json::kind::int64:
      return n.IsScalar() && n.Tag() == "?" && n.Scalar() == std::to_string(v.get_int64()) ? true : fail("int");
    case boost::json::kind::uint64:
      return n.IsScalar() && n.Tag() == "?" && n.Scalar() == std::to_string(v.get_uint64()) ? true : fail("uint");
    case boost::json::kind::double_: {
      if (!n.IsScalar() || n.Tag() != "?") return fail("double kind");
      const std::string& s = n.Scalar();
      double back = s == ".inf" ? HUGE_VAL : s == "-.inf" ? -HUGE_VAL : s == ".nan" ? NAN : std::strtod(s.c_str(), nullptr);
      return back == v.get_double() || (std::isnan(back) && std::isnan(v.get_double())) ? true : fail("double");
    }
  }
  return fail("kind");
}

}  // namespace tarvix::core::testing
