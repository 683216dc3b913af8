// The TUN inbound's "gvisor" stack runs on the shared lwIP layer.
#pragma once

#include "net/stack/lwip_stack.hpp"

namespace krav::listener::tun {
using netstack::LwipStack;
}  // namespace krav::listener::tun
