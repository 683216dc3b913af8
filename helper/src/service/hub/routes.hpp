// The helper's routes: `ping`, `start`, `stop` and `logs`, chosen by the
// first segment of the path, and the refusals for everything else.
#pragma once

#include "common/result.hpp"
#include "service/hub/supervisor.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace krav::helper {

struct HelperRequest {
  std::string target;                       // path and query as sent
  std::optional<std::string> content_type;  // none when the header is absent
  std::string body;
};

struct HelperReply {
  unsigned status = 200;
  std::string content_type;  // "" sends none
  std::string body;
};

// StartParams from the object form {"arg": "..."} or the one-element array
// form ["..."]; the error's text is the decoder's message.
Result<StartParams> decode_start_params(std::string_view body);

// Whether the request's route may block on the core (hashing, spawning,
// killing, or waiting for the core's slot).
bool route_blocks(std::string_view target);

HelperReply route_request(CoreSupervisor& supervisor, const HelperRequest& request);

}  // namespace krav::helper
