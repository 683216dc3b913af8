// The shared pieces of every inbound listener.
#pragma once

#include "adapter/inbound/access.hpp"
#include "adapter/inbound/addition.hpp"
#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/target.hpp"
