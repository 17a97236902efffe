#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace portico::testing {

// The status runWithBindMounts() answers when the mounts cannot be made here (no CAP_SYS_ADMIN,
// a container that refuses mount namespaces): the test skips.
inline constexpr int kBindMountsRefused = 77;

// Runs `work` in a child process in a mount namespace of its own, where each of `binds`
// (source, target: a folder on a folder, or a file on a file) is bind-mounted first, so that the
// mounts go with the child whatever happens in it. Answers what `work` answered (its exit status;
// 0 for success), kBindMountsRefused when a mount cannot be made, or -1 when the child ended
// otherwise. The files `work` changes through the mounts stay changed, and the test looks at them
// from its own process afterwards. Waits for the child.
int runWithBindMounts(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
    const std::function<int()>& work);

}  // namespace portico::testing
