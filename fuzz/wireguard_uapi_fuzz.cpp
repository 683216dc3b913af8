// Random text as the engine's UAPI set lines: no crash, and a rejected
// text's error never repeats a key's value.
#include "fuzz_check.hpp"
#include "transport/wireguard/device.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wireguard_uapi_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::wireguard;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Device d({});
  krav::Error e = d.IpcSet(text);
  if (e) {
    const std::string m = e.Message();
    for (std::string_view key : {"private_key=", "preshared_key="}) {
      for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::string_view value = text.substr(at + key.size(), 64);
        value = value.substr(0, value.find('\n'));
        // A value with a digit cannot be a named key.
        if (value.size() >= 16 && value.find_first_of("0123456789") != std::string_view::npos)
          FUZZ_CHECK(m.find(value) == std::string::npos);
      }
    }
  }
  (void)d.Peers();
  return 0;
}

}  // namespace wireguard_uapi_fuzz
