// JSON forms of the atomic cells: the plain value, so a record that embeds a
// cell serialises as if it held the value itself. Decoding goes through a
// fresh temporary and stores it only when decoding succeeded.
#pragma once

#include "common/atomic/atomic.hpp"
#include "common/atomic/atomic_time.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

namespace krav::atomic {

std::string MarshalJSON(const Bool& cell);
std::string MarshalJSON(const Int64& cell);
// Text forms; a failure leaves the cell unchanged. null stores the zero value.
Status UnmarshalJSON(Bool& cell, std::string_view text);
Status UnmarshalJSON(Int64& cell, std::string_view text);
// The same from a parsed value (for records decoded member by member).
Status UnmarshalJSONValue(Bool& cell, const boost::json::value& v);
Status UnmarshalJSONValue(Int64& cell, const boost::json::value& v);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Bool& cell);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Int64& cell);

namespace detail {

template <class T>
struct is_shared_ptr : std::false_type {};
template <class U>
struct is_shared_ptr<std::shared_ptr<U>> : std::true_type {};

const char* JsonKindName(const boost::json::value& v);

template <class T>
boost::json::value ToJsonValue(const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return boost::json::value(FormatTime(v));
  } else if constexpr (is_shared_ptr<T>::value) {
    if (!v) return nullptr;
    return boost::json::value_from(*v);
  } else {
    return boost::json::value_from(v);
  }
}

template <class T>
Result<T> FromJsonValue(const boost::json::value& v) {
  if (v.is_null()) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return errorf("json: cannot unmarshal {} into value of type string", JsonKindName(v));
    return std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    if (!v.is_string()) return errorf("json: cannot unmarshal {} into value of type time", JsonKindName(v));
    return ParseTime(v.get_string());
  } else {
    auto r = boost::json::try_value_to<T>(v);
    if (r.has_error()) return errorf("json: {}", r.error().message());
    return std::move(r.value());
  }
}

}  // namespace detail

// "" for a text cell that was never stored, the zero value in general.
template <class T>
std::string MarshalJSON(const TypedValue<T>& cell) {
  return json::Write(detail::ToJsonValue(cell.Load()));
}

// References to objects are written but never read back.
template <class T>
  requires(!detail::is_shared_ptr<T>::value)
Status UnmarshalJSONValue(TypedValue<T>& cell, const boost::json::value& v) {
  auto r = detail::FromJsonValue<T>(v);
  if (!r) return r.error();
  cell.Store(std::move(r).value());
  return {};
}

template <class T>
  requires(!detail::is_shared_ptr<T>::value)
Status UnmarshalJSON(TypedValue<T>& cell, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(cell, *v);
}

template <class T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TypedValue<T>& cell) {
  out = detail::ToJsonValue(cell.Load());
}

}  // namespace krav::atomic
