#include "updater/http.h"

#include <memory>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace orv {

namespace {

struct Transfer {
  CURL* curl;
  std::vector<std::uint8_t>* body;
  std::size_t max_bytes;
  bool too_large = false;
  bool reserved = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (len > t.max_bytes - t.body->size()) {
    t.too_large = true;
    return 0;
  }
  if (!t.reserved) {
    // Room for the announced length at once: a large installer then never
    // needs the copies of a growing buffer.
    t.reserved = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= t.max_bytes)
      t.body->reserve(static_cast<std::size_t>(announced));
  }
  t.body->insert(t.body->end(), data, data + len);
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_https_url(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

Result<HttpResponse> https_get(const HttpRequest& req) {
  using R = Result<HttpResponse>;
  if (!is_https_url(req.url)) return R::fail("only https addresses are accepted");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return R::fail("the HTTP client cannot be created");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Accept: " + req.accept).c_str()), curl_slist_free_all);

  HttpResponse response;
  Transfer t{curl.get(), &response.body, req.limits.max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.limits.connect_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.limits.stall_seconds);
  if (req.limits.total_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, req.limits.total_seconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return R::fail("the response is larger than " + std::to_string(req.limits.max_bytes) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT && error[0] == 0) return R::fail("the transfer stalled");
  if (rc != CURLE_OK) return R::fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace orv
