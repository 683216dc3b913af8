// The message a second launch hands to the running instance: one JSON
// object {"args": [text, ...]} with its launch arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::shell {

// Larger messages are refused unread.
inline constexpr std::size_t kMaxActivationBytes = 64 * 1024;

std::string encodeActivation(const std::vector<std::string>& args);

// The arguments of a message: the elements of "args", each in its text form
// (a text as it is, anything else as compact JSON). Anything that is not an
// object with a list under "args" gives no arguments.
std::vector<std::string> decodeActivation(std::string_view text);

// "[a, b]": the form the log shows.
std::string argumentsText(const std::vector<std::string>& args);

}  // namespace tarvix::shell
