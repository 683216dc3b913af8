// Forward declarations of the JSON value types, for headers that declare
// JSON conversions without pulling in Boost.JSON.
#pragma once

namespace boost::json {
class value;
class object;
class array;
class string;
}  // namespace boost::json
