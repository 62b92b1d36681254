// The console state: the session table, the session-log table and the
// handles and paths of the console's stores. Built once by the setup step
// and never released.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "console-core/session_backend.h"

namespace orv {

struct Session {
  SessionSender tx;  // the back end's inbox (console-core/session_backend.h)
  std::string kind;
  std::string label;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

struct SessionLog {
  LogFile file;
  std::optional<std::filesystem::path> path;
};

struct SessionLogs {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, SessionLog> map;
};

struct Console {
  std::mutex sessions_mutex;
  std::unordered_map<std::uint32_t, Session> sessions;
  std::shared_ptr<SessionLogs> logs;
  std::shared_ptr<KnownHosts> known_hosts;
  std::filesystem::path credential_index_path;
  std::mutex credential_index_mutex;
  CredentialIndex credential_index;
  CredentialIndexSync credential_index_sync;  // guarded by credential_index_mutex
  std::filesystem::path profiles_path;
  std::shared_ptr<const AuditLog> audit;
  std::filesystem::path logs_dir;
  std::atomic<std::uint32_t> next_id{1};

  CredentialIndexRef credential_index_ref() {
    return CredentialIndexRef{credential_index_mutex, credential_index, credential_index_path, &credential_index_sync};
  }
};

}  // namespace orv
