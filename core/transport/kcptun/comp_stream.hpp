// kcptun's compressed stream: Snappy framing both ways over another
// stream. Every write goes out at once (compressed and flushed).
#pragma once

#include "common/conn.hpp"

namespace krav::transport::kcptun {

StreamConnPtr NewCompStream(StreamConnPtr conn);

}  // namespace krav::transport::kcptun
