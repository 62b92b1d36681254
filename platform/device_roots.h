// Where the system keeps its device nodes, its device tree and the lock
// files of serial devices. A test build may point them at fixture trees
// through the environment (ORV_TEST_DEV_ROOT, ORV_TEST_SYSFS_ROOT,
// ORV_TEST_LOCK_DIR); a normal build always uses the system's.
#pragma once

#include <filesystem>
#include <vector>

namespace orv {

std::filesystem::path dev_root();
std::filesystem::path sysfs_root();
// The folders that hold UUCP lock files (LCK..name), in the order they are
// tried: /var/lock, then /run/lock (often the same folder).
std::vector<std::filesystem::path> lock_dirs();

}  // namespace orv
