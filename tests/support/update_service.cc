/*
 * Drives outside programs for the update tests: base64, openssl and minisign through run_program,
 * each expected to exit with 0, and a python HTTPS server forked with its stdout piped back. The
 * server and the tests talk through files in a private control folder: routes.json, replaced whole
 * by a rename, says what to serve, and requests.jsonl, one JSON object per line, records what came
 * in. The constructor blocks until the server prints its port as its first line.
 */
#include "tests/support/update_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/stores_files.h"

namespace orv::test {

std::string base64_of_file(const std::filesystem::path& path) {
  std::string out;
  // -w0 stops base64 from wrapping, so the text is one line.
  EXPECT_EQ(run_program({"/usr/bin/base64", "-w0", path.string()}, &out), 0);
  return out;
}

std::filesystem::path test_cert() { return std::filesystem::path(ORV_BINARY_DIR) / "test-tls" / "maker.pem"; }
std::filesystem::path test_key() { return std::filesystem::path(ORV_BINARY_DIR) / "test-tls" / "maker.key"; }

std::pair<std::filesystem::path, std::filesystem::path> make_untrusted_cert(const std::filesystem::path& dir) {
  auto cert = dir / "untrusted.pem", key = dir / "untrusted.key";
  EXPECT_EQ(run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
                         cert.string()}),
            0);
  return {cert, key};
}

MinisignKeys::MinisignKeys() : secret_(dir_.path() / "key.sec") {
  // -W makes the secret key without a password, so signing later needs no prompt.
  EXPECT_EQ(run_program({"/usr/bin/minisign", "-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s", secret_.string()}), 0);
}

std::string MinisignKeys::sign_text(const std::filesystem::path& file, const std::string& trusted_comment,
                                    bool legacy) const {
  // Every signature goes to the same file, so only the latest is kept; sign_b64 reads it back from
  // there.
  auto sig = dir_.path() / "last.minisig";
  std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", secret_.string(), "-m", file.string(), "-x", sig.string(),
                                "-t", trusted_comment};
  // -l asks minisign for its legacy signature form.
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run_program(argv), 0);
  return read_bytes(sig);
}

std::string MinisignKeys::sign_b64(const std::filesystem::path& file, const std::string& trusted_comment,
                                   bool legacy) const {
  (void)sign_text(file, trusted_comment, legacy);
  auto sig = dir_.path() / "last.minisig";
  return base64_of_file(sig);
}

UpdateService::UpdateService(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // routes.json has to exist before the server starts, so the service begins with no routes.
  set_routes(nlohmann::json::object());
  int out[2];
  if (pipe(out) != 0) ADD_FAILURE() << "pipe";
  std::string script = std::string(ORV_SOURCE_DIR) + "/tests/support/update_server.py";
  pid_ = fork();
  if (pid_ == 0) {
    // Only the write end becomes the child's stdout; once both copies of it are closed, the
    // parent's read sees end of file if the child dies before printing.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), control_.path().c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  // Reads one byte at a time up to the first newline, so nothing after the port line is taken;
  // atoi gives 0 for empty or non-numeric text, which counts as a failed start.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the update service did not start";
}

UpdateService::~UpdateService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void UpdateService::set_routes(const nlohmann::json& routes) {
  auto tmp = control_.path() / "routes.tmp";
  // Writing under a temporary name and renaming replaces routes.json in one step, so the server
  // does not read a half-written file.
  write_bytes(tmp, routes.dump());
  std::filesystem::rename(tmp, control_.path() / "routes.json");
}

std::vector<nlohmann::json> UpdateService::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(control_.path() / "requests.jsonl");
  std::string line;
  // Blank lines are skipped; a line that is not JSON makes nlohmann::json::parse throw.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::size_t UpdateService::count(const std::string& path) const {
  std::size_t n = 0;
  // Counts requests whose path equals the given text exactly.
  for (const auto& r : requests())
    if (r["path"] == path) ++n;
  return n;
}

}  // namespace orv::test
