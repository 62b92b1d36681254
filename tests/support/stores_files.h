// Files for store tests: a fresh folder per test and whole-file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::test {

// A new empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class StoreDir {
 public:
  StoreDir();
  ~StoreDir();
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The whole file; fails the current test when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);
// Names of the entries of a folder, sorted.
std::string folder_listing(const std::filesystem::path& dir);

// A FIFO that nobody writes to, made at `path`, where the program expects
// a file. When the object goes a writer opens it for a moment, which lets
// go of anything still waiting to read it, so that a test of a program
// that waits there fails instead of hanging.
class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::filesystem::path path);
  ~UnwrittenFifo();
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::test
