/*
 * Gives the roots of /dev, sysfs and the lock folders; when built with ORV_TEST_DEVICE_ROOTS, a
 * set, non-empty environment variable replaces each.
 */
#include "platform/device_roots.h"

#include <cstdlib>

namespace orv {

namespace {

std::filesystem::path root(const char* test_variable, const char* system_root) {
#ifdef ORV_TEST_DEVICE_ROOTS
  // An empty value counts as unset, so the system root is kept.
  if (const char* v = std::getenv(test_variable); v && *v) return v;
#endif
  return system_root;
}

}  // namespace

std::filesystem::path dev_root() { return root("ORV_TEST_DEV_ROOT", "/dev"); }
std::filesystem::path sysfs_root() { return root("ORV_TEST_SYSFS_ROOT", "/sys"); }

std::vector<std::filesystem::path> lock_dirs() {
#ifdef ORV_TEST_DEVICE_ROOTS
  // One folder from the variable replaces both defaults.
  if (const char* v = std::getenv("ORV_TEST_LOCK_DIR"); v && *v) return {v};
#endif
  return {"/var/lock", "/run/lock"};
}

}  // namespace orv
