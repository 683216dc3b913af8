// Random bodies of PATCH /configs: the decoder takes a body whole or not at
// all, and what it takes it takes again the same.
#include "fuzz_check.hpp"
#include "hub/patch.hpp"

#include <string_view>

namespace controller_patch_fuzz {

using namespace krav::hub::route;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto a = DecodeConfigPatch(body);
  auto b = DecodeConfigPatch(body);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) return 0;
  FUZZ_CHECK(a->mode == b->mode);
  FUZZ_CHECK(a->mixedPort == b->mixedPort);
  FUZZ_CHECK(a->tun.has_value() == b->tun.has_value());
  if (a->skipAuth) FUZZ_CHECK(a->skipAuth->size() == b->skipAuth->size());
  return 0;
}

}  // namespace controller_patch_fuzz
