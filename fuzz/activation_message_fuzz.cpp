// Any bytes as the message a second launch hands over: decoding never
// fails, never yields arguments for what is not {"args": [...]}, and what
// it yields encodes and decodes to itself.
#include "fuzz_check.hpp"
#include "shell/activation_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace activation_message_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = tarvix::shell::decodeActivation(text);
  if (text.find("args") == std::string_view::npos) FUZZ_CHECK(args.empty());
  FUZZ_CHECK(tarvix::shell::decodeActivation(tarvix::shell::encodeActivation(args)) == args);
  (void)tarvix::shell::argumentsText(args);
  return 0;
}

}  // namespace activation_message_fuzz
