// File steps the updaters share: names beside a target, digests of files on
// disk, moving a finished file into place.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/utils/hash.hpp"
#include "component/resource/blocking.hpp"

#include <functional>
#include <string>

namespace krav::component::updater::detail {

// dir/.<base>.<tag>-<unique>: beside the target, never the name of another
// run's temporary file.
std::string TempBeside(const std::string& target, std::string_view tag);
// The MD5 of the file's content; all zero when it cannot be read.
utils::HashType FileDigest(const std::string& path);
// path itself, or, when its folder holds a file whose name equals path's
// name ignoring case, that file under its spelling on disk.
std::string SpellingOnDisk(const std::string& path);
// Gives tmp the permission bits of target when that exists (else mode) and
// renames it over target.
Error MoveInPlace(const std::string& tmp, const std::string& target, unsigned mode);

}  // namespace krav::component::updater::detail

namespace krav::component::updater {

// Runs fn on the blocking pool: file and archive work stays off the
// runtime's threads.
template <class R>
boost::asio::awaitable<R> Blocking(std::function<R()> fn) {
  co_return co_await resource::detail::OnBlockingPool<R>(std::move(fn));
}

}  // namespace krav::component::updater
