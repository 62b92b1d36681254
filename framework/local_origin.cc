// The web context all windows share, the local origin it serves (the
// framework's URL scheme answering with the embedded assets) and the
// extension its web processes load.
#include <libsoup/soup.h>

#include <cstdio>
#include <optional>

#include "framework/app_impl.h"
#include "framework/assets.h"
#include "framework/event_wire.h"
#include "platform/atomic_file.h"

namespace fw {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer d) {
  auto app = app_of(d);
  std::optional<std::string> body;
  std::string mime = "text/plain";
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (app && url && url->host == kLocalHost) {
    if (char* path = g_uri_unescape_string(url->path.c_str(), nullptr)) {
      std::string key = path;
      g_free(path);
      body = load_asset(app->context.assets, key);
      if (body) mime = mime_type_for(key);
    }
  }
  const int status = body ? 200 : 404;
  if (!body) body = "Not Found";
  auto* heap = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Text is UTF-8; without a charset WebKit would fall back to Latin-1.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type",
                               (is_text_type(mime) ? mime + "; charset=utf-8" : mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The web views' folder under one of the user's base folders,
// `<base>/<identifier>/webview`, the application's folder and the one below
// it each the user's alone. WebKit writes its records with the umask's
// modes; in a folder only the user may enter, no other account can read the
// cached pages or the pages' storage. None, with the reason on the error
// stream, when that cannot be had: the pages' storage is then kept in
// memory.
std::optional<std::string> private_web_folder(const char* base, const std::string& identifier) {
  if (!base || !*base || identifier.empty()) return std::nullopt;
  const std::filesystem::path own = std::filesystem::path(base) / identifier;
  // Each the user's alone: made 0700 when missing (missing parents 0700
  // too, the XDG rule for a folder the program creates), or narrowed to its
  // owner when a version that made it with the umask's mode left it open.
  // A link or another account's folder is refused, never followed or
  // changed.
  auto made = orv::create_private_folders(own, orv::ExistingFolder::owned);
  if (made) made = orv::create_private_folders(own / "webview", orv::ExistingFolder::owned);
  if (!made) {
    std::fprintf(stderr, "web storage kept in memory only: %s: %s\n", own.c_str(), made.error().c_str());
    return std::nullopt;
  }
  return (own / "webview").string();
}

// The folder of the web processes' extension: beside the program, which
// is found through the process itself rather than its argv[0].
Result<std::string> web_extension_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<std::string>::fail("cannot find the program's own file: " + ec.message());
  auto folder = exe.parent_path() / wire::kExtensionFolder;
  if (!std::filesystem::is_regular_file(folder / wire::kExtensionFile, ec))
    return Result<std::string>::fail("the web views' extension is missing: " + (folder / wire::kExtensionFile).string());
  return folder.string();
}

}  // namespace

Result<void> setup_web_context(App::Impl& app) {
  // Pages get their events through it: without it the program cannot work.
  auto extensions = web_extension_folder();
  if (!extensions) return Result<void>::fail(extensions.error());
  WebKitWebsiteDataManager* data = nullptr;
  // The web views keep their storage in the user's local (state and cache)
  // folders, apart from the application's own data folder. Under WebDriver
  // too: a test that runs the program again on the same folders sees what
  // the pages stored, and one that wants a clean profile gives it fresh
  // folders.
  auto data_dir = private_web_folder(g_get_user_state_dir(), app.context.identifier);
  auto cache_dir = data_dir ? private_web_folder(g_get_user_cache_dir(), app.context.identifier) : std::nullopt;
  if (!data_dir || !cache_dir) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    data = webkit_website_data_manager_new("base-data-directory", data_dir->c_str(), "base-cache-directory",
                                           cache_dir->c_str(), nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_web_extensions_directory(ctx, extensions->c_str());

  if (!app.context.test_trusted_cert_file.empty() && !app.context.test_trusted_host.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(app.context.test_trusted_cert_file.c_str(), &err);
    if (!cert) {
      std::string msg = "test certificate " + app.context.test_trusted_cert_file + ": " + err->message;
      g_error_free(err);
      g_object_unref(ctx);
      return Result<void>::fail(msg);
    }
    webkit_web_context_allow_tls_certificate_for_host(ctx, cert, app.context.test_trusted_host.c_str());
    g_object_unref(cert);
  }

  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, box_app(app), unbox_app);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (app.automation) enable_automation(app, ctx);
  app.web_context = ctx;
  return {};
}

}  // namespace fw
