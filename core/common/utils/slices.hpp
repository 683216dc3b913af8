// Small list and text helpers shared across the core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace krav::utils {

namespace detail {

// Decodes one code point the way the core's text handling does everywhere:
// an invalid or truncated sequence is one byte of U+FFFD.
inline char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const size_t n = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    const unsigned c1 = b(i + 1);
    if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) {
      char32_t r = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const unsigned c1 = b(i + 1);
    if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) {
      char32_t r = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      i += 4;
      return r;
    }
  }
  ++i;
  return 0xFFFD;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace detail

// The text with its code points in reverse order (bytes of invalid UTF-8
// become U+FFFD each).
inline std::string Reverse(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) runes.push_back(detail::DecodeRune(text, i));
  std::string out;
  out.reserve(text.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) detail::AppendRune(out, *it);
  return out;
}

// The value when ok; otherwise a fatal failure, for look-ups that must not
// fail at start.
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) throw std::logic_error("operation failed");
  return value;
}
template <class T>
T MustOK(std::pair<T, bool> value_ok) {
  return MustOK(std::move(value_ok.first), value_ok.second);
}
template <class T>
T MustOK(std::optional<T> value) {
  if (!value) throw std::logic_error("operation failed");
  return std::move(*value);
}

// The results of fn for the elements, in order, with room for exactly as many.
template <std::ranges::sized_range R, class F>
auto Map(const R& list, F&& fn) {
  using U = std::decay_t<std::invoke_result_t<F&, std::ranges::range_reference_t<const R>>>;
  std::vector<U> out;
  out.reserve(std::ranges::size(list));
  for (auto&& v : list) out.push_back(std::invoke(fn, v));
  return out;
}
// A missing list stays missing, unlike an empty one.
template <class T, class F>
auto Map(const std::optional<std::vector<T>>& list, F&& fn)
    -> std::optional<std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>>> {
  if (!list) return std::nullopt;
  return Map(*list, std::forward<F>(fn));
}

// The elements for which pred holds, in order.
template <std::ranges::input_range R, class P>
auto Filter(const R& list, P&& pred) {
  std::vector<std::ranges::range_value_t<R>> out;
  for (auto&& v : list)
    if (std::invoke(pred, v)) out.push_back(v);
  return out;
}

// Views of the same storage, without copying; the bytes must not change while
// a view is in use.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace krav::utils
