/*
 * Performs one HTTPS GET with libcurl and collects the body in memory, within a byte limit.
 * https_get checks the scheme, sets up the libcurl handle and runs the transfer. libcurl passes
 * each chunk to on_data, which hands it to gather through a Transfer shared by the whole request.
 * When the server announced a length within the limit, gather appends straight to the response
 * body; otherwise it fills mapped Blocks, and finish joins them only after a successful transfer.
 * Afterwards the flags set in the callback and libcurl's result code are turned into one error
 * message, checked in a fixed order.
 */
#include "updater/http.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <curl/curl.h>

namespace orv {

namespace {

// The body goes straight into the buffer when its length was announced.
// Otherwise it is gathered in blocks and put together once at the end, each
// block released as soon as it is copied: the memory held never grows much
// beyond the body itself (a growing buffer would hold its old and new copy).
// Blocks are mapped pages of their own: a freed block goes back to the
// system at once, where the allocator might keep it for later.
class Block {
 public:
  // 4 MiB per block, so a body of 10 MiB without an announced length takes three blocks.
  static constexpr std::size_t kSize = 4u << 20;
  // The bad_alloc thrown on a failed mapping reaches the catch in on_data, which reports it as
  // lack of memory.
  Block() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
  }

  ~Block() {
    if (data_) ::munmap(data_, kSize);
  }
  // The moved-from block keeps a null pointer, so its destructor unmaps nothing and the pages are
  // released only once.
  Block(Block&& o) noexcept : data_(std::exchange(o.data_, nullptr)), used_(o.used_) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block& operator=(Block&&) = delete;

  std::size_t room() const { return kSize - used_; }
  // Callers must keep n within room(); gather ensures this by taking min(len, room()).
  void append(const std::uint8_t* bytes, std::size_t n) {
    std::memcpy(data_ + used_, bytes, n);
    used_ += n;
  }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + used_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t used_ = 0;
};

// State of one request, shared between https_get and the write callback; body points into the
// response that https_get returns.
struct Transfer {
  Transfer(CURL* c, std::vector<std::uint8_t>* b, std::size_t max) : curl(c), body(b), max_bytes(max) {}

  CURL* curl;
  std::vector<std::uint8_t>* body;
  std::size_t max_bytes;
  bool too_large = false;
  bool no_memory = false;
  // announced: the body goes straight into `body`; asked: the announced length has already been
  // queried, so it is read only once.
  bool announced = false;
  bool asked = false;
  // Counts every accepted byte on both paths; it drives the limit check and the single reserve in
  // finish.
  std::size_t received = 0;
  std::deque<Block> blocks;

  // On the announced path the bytes are already in `body`, so there is nothing to join; it may
  // throw bad_alloc, which https_get catches.
  void finish() {
    if (announced || blocks.empty()) return;
    body->reserve(received);
    while (!blocks.empty()) {
      body->insert(body->end(), blocks.front().begin(), blocks.front().end());
      blocks.pop_front();
    }
  }
};

std::size_t gather(Transfer& t, char* data, std::size_t len);

// libcurl's write callback: the exception boundary of the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return gather(t, data, size * n);
  } catch (...) {
    t.no_memory = true;
    return 0;
  }
}

std::size_t gather(Transfer& t, char* data, std::size_t len) {
  std::size_t whole = len;
  // received never exceeds max_bytes, so the subtraction cannot wrap. With max 10, received 8 and
  // len 3, 3 > 2 fails. Returning 0 instead of len makes libcurl abort with a write error.
  if (len > t.max_bytes - t.received) {
    t.too_large = true;
    return 0;
  }
  if (!t.asked) {
    t.asked = true;
    curl_off_t length = -1;
    // A length that is unknown (-1), zero, or above the limit leaves the body on the block path.
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= t.max_bytes) {
      t.announced = true;
      t.body->reserve(static_cast<std::size_t>(length));
    }
  }
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.received += len;
  if (t.announced) {
    t.body->insert(t.body->end(), bytes, bytes + len);
    return len;
  }
  // A 5 MiB chunk into an empty list fills one block with 4 MiB and starts a second one for the
  // last 1 MiB.
  while (len > 0) {
    if (t.blocks.empty() || t.blocks.back().room() == 0) t.blocks.emplace_back();
    std::size_t take = std::min(len, t.blocks.back().room());
    t.blocks.back().append(bytes, take);
    bytes += take;
    len -= take;
  }
  // len has been counted down to zero by the loop, so the original count is what tells libcurl
  // that every byte was taken.
  return whole;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so call_once makes it run once even when several
  // threads call https_get.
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
  // The header list must outlive curl_easy_perform, so it is owned here until the function
  // returns.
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
  // With CAPATH cleared, only the given file is used to verify the peer.
  if (!req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // Timeouts must not rely on signals, since this function may run on any thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Lets libcurl refuse early when the announced size already exceeds the limit, which gives
  // CURLE_FILESIZE_EXCEEDED.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.limits.connect_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.limits.stall_seconds);
  if (req.limits.total_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, req.limits.total_seconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  try {
    if (rc == CURLE_OK) t.finish();
  } catch (const std::bad_alloc&) {
    t.no_memory = true;
  }
  // Checked first: the callback's return of 0 also makes libcurl report a write error, whose
  // message would hide the real cause.
  if (t.no_memory) return R::fail("not enough memory for the response");
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return R::fail("the response is larger than " + std::to_string(req.limits.max_bytes) + " bytes");
  // A timeout for which libcurl left no message in the buffer is reported as a stall.
  if (rc == CURLE_OPERATION_TIMEDOUT && error[0] == 0) return R::fail("the transfer stalled");
  if (rc != CURLE_OK) return R::fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  // Any HTTP status, including error codes, is returned as a success; the caller has to judge
  // response.status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace orv
