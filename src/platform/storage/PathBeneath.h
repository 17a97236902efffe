#pragma once

#include <filesystem>

namespace portico::platform {

// Whether `path` lies beneath `folder`, compared component by component as written: "foo" is not
// beneath "fo". Nothing is read from the disk, so no link is followed and "." and ".." are taken
// as names: callers pass paths already resolved (or refuse such segments first). Both must be
// absolute; a trailing separator of either is no component, and an empty or relative one lies
// beneath nothing and holds nothing. `orSame` lets `folder` itself count. Thread-safe.
bool pathLiesBeneath(const std::filesystem::path& path, const std::filesystem::path& folder,
                     bool orSame);

}  // namespace portico::platform
