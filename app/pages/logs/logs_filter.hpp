// What the logs page lists of the buffer: the level chips and the search
// text. Qt-free, so the fuzz build takes it as it is.
#pragma once

#include "foundation/logging.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvix::pages::logs {

// Unicode lower case (ICU's root locale); bytes that are not UTF-8 stay.
std::string lowerText(std::string_view text);

// An entry passes when every keyword is its level's name (so two different
// keywords pass nothing) and its payload or level name, in lower case,
// holds the lower-case query.
bool logPasses(const foundation::Log& log, const std::vector<std::string>& keywords, std::string_view lowerQuery);

// The passing entries, in buffer order.
std::vector<foundation::Log> filterLogs(const std::vector<foundation::Log>& logs,
                                        const std::vector<std::string>& keywords, std::string_view query);

}  // namespace tarvix::pages::logs
