// The image cache's downloads in the app: the profiles' HTTP fetcher, so
// group icons leave the way subscriptions do (through the core's mixed port
// while the proxy runs), bounded by the cache's limits.
#pragma once

#include "profiles/subscription.hpp"
#include "widgets/image_cache.hpp"

namespace tarvix::shell {

// Each download gets a fetcher of its own with the cache's limits: no byte
// for connectTimeout, longer than totalTimeout or a body over maxBytes fails.
widgets::ImageDownload fetcherImageDownload(profiles::ProxyRule proxyRule, profiles::UserAgent userAgent);

// The app's image cache over that download, in the user's cache folder.
void installAppImageCache(profiles::ProxyRule proxyRule, profiles::UserAgent userAgent);

}  // namespace tarvix::shell
