// Where the system keeps its device nodes and its device tree. A test build
// may point both at fixture trees through the environment (ORV_TEST_DEV_ROOT,
// ORV_TEST_SYSFS_ROOT); a normal build always uses the system's.
#pragma once

#include <filesystem>

namespace orv {

std::filesystem::path dev_root();
std::filesystem::path sysfs_root();

}  // namespace orv
