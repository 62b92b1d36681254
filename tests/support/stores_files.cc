/*
 * Gives store tests a private folder made by mkdtemp under the temporary folder and wiped when the
 * object goes, whole-file read and write helpers that report trouble through gtest instead of
 * throwing, a sorted one-line listing of a folder, and a FIFO for a program to block on. Each
 * helper stands alone; only the FIFO's destructor has work beyond cleanup.
 */
#include "tests/support/stores_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace orv::test {

StoreDir::StoreDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-stores-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, which is why the string's own buffer is
  // passed; on failure path_ keeps the unfilled template.
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

StoreDir::~StoreDir() {
  // The error_code overloads keep a failed cleanup from throwing out of a destructor.
  std::error_code ec;
  // Tests may leave folders without write permission behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string folder_listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder only sets ec and gives an empty listing; the set sorts the
  // names before they are joined with single spaces.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

UnwrittenFifo::UnwrittenFifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed: " << path_;
}

UnwrittenFifo::~UnwrittenFifo() {
  // O_NONBLOCK makes this open fail at once when no reader is there; when one is waiting, opening
  // and closing the write end lets it go on and see end of file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace orv::test
