/*
 * Compares two secrets by folding the difference of each byte pair into one flag that is read
 * after the loop.
 */
#include "foundation/secret.hpp"

namespace tarvix::foundation {

bool operator==(const Secret& a, const Secret& b) {
  // Constant time in the length of the longer text.
  const std::string& x = a.value_;
  const std::string& y = b.value_;
  std::size_t n = x.size() > y.size() ? x.size() : y.size();
  // Unequal lengths must count on their own: a missing byte reads as 0 below and would equal a
  // real zero byte.
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    diff |= static_cast<unsigned char>(cx ^ cy);
  }
  return diff == 0;
}

}  // namespace tarvix::foundation
