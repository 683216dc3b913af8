// The system side of the interface cache: one listing of the interfaces
// with their addresses.
#pragma once

#include "common/result.hpp"
#include "component/iface/iface.hpp"

#include <vector>

namespace krav::component::iface {

struct SystemInterface {
  // Addresses as the system gives them (zones dropped); invalid prefixes
  // are left out later.
  Interface Iface;
  // Set when the interface's addresses could not be listed.
  Error AddrsErr;
};

// In the system's order.
Result<std::vector<SystemInterface>> ListSystemInterfaces();

}  // namespace krav::component::iface
