// One https GET into memory, on libcurl. Only https is spoken (redirects
// included); the peer is verified against the system's trust store, or only
// against `ca_file` when one is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace orv {

struct HttpLimits {
  std::size_t max_bytes;
  // A transfer slower than low_speed_bytes per second for stall_seconds
  // is a stall and fails.
  long stall_seconds = 30;
  long low_speed_bytes = 1024;
  long connect_seconds = 30;
  long total_seconds = 0;  // 0: no overall limit
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::string ca_file;
  HttpLimits limits;
};

// Blocks until the response is complete or failed. Any thread.
Result<HttpResponse> https_get(const HttpRequest& request);

bool is_https_url(const std::string& url);

}  // namespace orv
