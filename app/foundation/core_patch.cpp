/*
 * Compiles the record code of the core settings once, for the extern template declarations in the
 * header.
 */
#include "foundation/core_patch.hpp"

#include "foundation/json.hpp"

namespace tarvix::foundation {

template struct RecordImpl<Tun>;
template struct RecordImpl<FallbackFilter>;
template struct RecordImpl<Dns>;
template struct RecordImpl<GeoXUrl>;
template struct RecordImpl<ProxyGroup>;
template struct RecordImpl<VortaConfig>;

}  // namespace tarvix::foundation
