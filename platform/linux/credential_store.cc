// The credential-store client on the desktop's Secret Service (libsecret).
// Each credential is one item of the default collection whose attributes
// are the service name, the target name and the user name; the secret is
// stored as UTF-8 text.
//
// Every call is made with libsecret's asynchronous API from one thread of
// the client's own, which runs a GLib main context and nothing else: a call
// the service leaves unanswered holds no thread, so any number of them can
// wait at once without holding up one another or anything else, and each
// caller hears only of its own. The blocking forms post the same calls to
// that thread and wait for their outcome.
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>

namespace orv {

namespace {

constexpr const char* kSchemaName = "org.orvanel.GenericCredential";

#define ORV_CREDENTIAL_ATTRIBUTES                                                         \
  {                                                                                       \
    {"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, \
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}  \
  }

// Items are written with the schema's name among their attributes.
const SecretSchema* schema() {
  static const SecretSchema s = {kSchemaName, SECRET_SCHEMA_NONE, ORV_CREDENTIAL_ATTRIBUTES,
                                 0,           nullptr,            nullptr,
                                 nullptr,     nullptr,            nullptr,
                                 nullptr,     nullptr};
  return &s;
}

// Searches leave the schema's name out: gnome-keyring shows the items of a
// locked collection with a generic schema name (and their other attributes
// only hashed, which a search still matches), so a search by name would
// find a locked credential nowhere. Unlocked items of another schema that
// the search finds are passed over (see ours()).
const SecretSchema* search_schema() {
  static const SecretSchema s = {kSchemaName, SECRET_SCHEMA_DONT_MATCH_NAME, ORV_CREDENTIAL_ATTRIBUTES,
                                 0,           nullptr,                       nullptr,
                                 nullptr,     nullptr,                       nullptr,
                                 nullptr,     nullptr};
  return &s;
}

#undef ORV_CREDENTIAL_ATTRIBUTES

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A counted reference to a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref take(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  Ref(const Ref& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Service = Ref<SecretService>;
using Item = Ref<SecretItem>;
using Items = std::vector<Item>;

Items take_items(GList* list) {
  Items items;
  for (GList* l = list; l; l = l->next) items.push_back(Item::adopt(static_cast<SecretItem*>(l->data)));
  g_list_free(list);
  return items;
}

// --- failures ---

// A failure as the operations pass it on: the caller's error, and whether
// it says that the service this process talked to is gone (a daemon that
// ended, or one started anew that knows nothing of this process's
// session), so that one more try on a fresh connection may succeed.
struct Failure {
  CredentialError error;
  bool gone = false;
};

template <class T>
using Out = Expected<T, Failure>;

// Errors that mean the store cannot be reached or opened: no session bus,
// no secret service on it, the service gone, or a collection it could not
// unlock. Everything else is a failure of the store itself.
bool is_access_error(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The call went out and no answer came: the service may still act on it.
bool is_unanswered(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

bool is_gone(const GError* e, const char* remote_name) {
  if (remote_name && std::strcmp(remote_name, "org.freedesktop.Secret.Error.NoSession") == 0) return true;
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

// An item that another client removed after a search found it: libsecret
// says so itself, gnome-keyring answers a path it no longer has with
// UnknownMethod or UnknownObject.
bool is_no_such_object(const GError* err) {
  return g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

CredentialError locked() { return {CredentialFailure::locked, credential_locked_text()}; }

Failure fail(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return {{CredentialFailure::platform, credential_platform_failure_text("unknown error")}};
  if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return {locked()};
  char* remote = g_dbus_error_get_remote_error(e.get());
  const bool gone = is_gone(e.get(), remote);
  g_free(remote);
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  const std::string text = e->message ? e->message : "unknown error";
  CredentialError out{CredentialFailure::platform, credential_platform_failure_text(text), is_unanswered(e.get())};
  if (is_access_error(e.get())) {
    out.kind = CredentialFailure::no_access;
    out.text = credential_no_access_text(text);
  }
  return {std::move(out), gone};
}

Failure fail(CredentialError e) { return {std::move(e)}; }

// GLib refuses NUL bytes as UTF-8, but U+0000 is a character a secret may hold.
bool is_utf8(const gchar* bytes, gsize length) {
  gsize pos = 0;
  while (pos < length) {
    const void* nul = std::memchr(bytes + pos, 0, length - pos);
    const gsize end = nul ? static_cast<gsize>(static_cast<const gchar*>(nul) - bytes) : length;
    if (end > pos && !g_utf8_validate_len(bytes + pos, end - pos, nullptr)) return false;
    pos = end + 1;
  }
  return true;
}

CredentialError no_entry() { return {CredentialFailure::no_entry, std::string(kCredentialNoEntryText)}; }

// The service's attributes are D-Bus strings: UTF-8 without NUL. A target
// that is not one cannot be stored whole, and cut at a NUL it would name
// another credential; so no credential is found, replaced or removed
// under it.
bool carried_whole(const std::string& text) {
  return text.find('\0') == std::string::npos && g_utf8_validate_len(text.data(), text.size(), nullptr);
}

CredentialError not_storable() {
  return {CredentialFailure::platform,
          credential_platform_failure_text("the credential's name holds a character the store cannot keep")};
}

using Attributes = std::map<std::string, std::string>;
// Kept by the call that uses it until its answer comes.
using Table = std::shared_ptr<GHashTable>;

Table attribute_table(const Attributes& attrs) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [k, v] : attrs) g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  return Table(t, g_hash_table_unref);
}

// --- asynchronous plumbing ---

std::string owner_of(const Service& s) {
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(s.get()));
  std::string out = owner ? owner : "";
  g_free(owner);
  return out;
}

using Ready = std::function<void(GObject*, GAsyncResult*)>;

void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ready> ready(static_cast<Ready*>(data));
  (*ready)(source, result);
}

// The user data of an asynchronous libsecret call whose answer goes to `r`.
gpointer when_ready(Ready r) { return new Ready(std::move(r)); }

// The client's thread and its one connection to the service.
class Client {
 public:
  static Client& get() {
    // Never destroyed: calls may be waiting when the process ends.
    static auto* client = new Client;
    return *client;
  }

  // Runs `fn` on the client's thread.
  void run(std::function<void()> fn) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

  // On the client's thread: the connection, opened first when there is
  // none. Callers that come while it opens wait for that one opening.
  void connection(std::function<void(Out<Service>)> fn) {
    if (service_ && replaced(service_)) forget(service_);
    if (service_) return fn(service_);
    waiting_.push_back(std::move(fn));
    if (waiting_.size() > 1) return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_ready, when_ready([this](GObject*, GAsyncResult* r) {
                // The process's one shared session-bus connection, which
                // libsecret uses and anything else in the process may: by
                // GLib's default, a bus that goes away ends the process
                // (SIGTERM) from the main context that made the
                // connection, which may be this thread's. A bus that
                // restarts must cost the secret store's calls, not the
                // sessions that are running.
                if (GDBusConnection* bus = g_bus_get_finish(r, nullptr)) {
                  g_dbus_connection_set_exit_on_close(bus, FALSE);
                  g_object_unref(bus);
                }
                open_service();
              }));
  }

  // Whether the daemon that `s`'s session belongs to no longer owns the
  // service's name: it ended, and the bus may have started another that
  // knows nothing of that session.
  bool replaced(const Service& s) const { return s.get() == service_.get() && owner_of(s) != owner_; }

  // The connection `s` is of no more use; the next call opens another.
  void forget(const Service& s) {
    if (service_.get() == s.get()) service_ = Service();
  }

 private:
  void open_service() {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, on_ready,
                        when_ready([this](GObject*, GAsyncResult* r) {
                          GError* err = nullptr;
                          SecretService* s = secret_service_open_finish(r, &err);
                          auto waiting = std::exchange(waiting_, {});
                          if (!s) {
                            const Failure f = fail(err);
                            for (auto& w : waiting) w(f);
                            return;
                          }
                          service_ = Service::adopt(s);
                          owner_ = owner_of(service_);
                          for (auto& w : waiting) w(service_);
                        }));
  }

  Client() : context_(g_main_context_new()) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    std::thread([this, started = std::move(started)]() mutable {
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(loop);
    }).detach();
    thread_id_ = id.get();
  }

  GMainContext* context_;
  std::thread::id thread_id_;
  Service service_;
  std::string owner_;  // the unique bus name service_ was opened with
  std::vector<std::function<void(Out<Service>)>> waiting_;
};

template <class T>
using Then = std::function<void(Out<T>)>;

// Runs `body` on the client's thread with the connection and reports its
// outcome through `done`. A body that finds the service gone runs once
// more on a fresh connection.
template <class T>
void call_store(std::function<void(const Service&, Then<T>)> body, CredentialCallback<T> done, int tries = 2) {
  Client::get().run([body = std::move(body), done = std::move(done), tries]() mutable {
    Client::get().connection([body = std::move(body), done = std::move(done), tries](Out<Service> s) mutable {
      if (!s) return done(s.error().error);
      const Service service = *s;
      body(service, [body, done = std::move(done), tries, service](Out<T> out) mutable {
        if (!out && tries > 1 && (out.error().gone || Client::get().replaced(service))) {
          Client::get().forget(service);
          return call_store<T>(std::move(body), std::move(done), tries - 1);
        }
        if (!out) return done(out.error().error);
        if constexpr (std::is_void_v<T>)
          done(CredentialResult<void>());
        else
          done(std::move(*out));
      });
    });
  });
}

// Reports `error` through `done` from the client's thread, as every
// outcome is reported.
template <class T>
void report(CredentialCallback<T> done, CredentialError error) {
  Client::get().run([done = std::move(done), error = std::move(error)]() mutable { done(std::move(error)); });
}

// The blocking form of an asynchronous call.
template <class T, class Start>
CredentialResult<T> wait_for(Start start) {
  if (Client::get().on_thread())
    return CredentialError{CredentialFailure::platform,
                           credential_platform_failure_text("a blocking call on the store client's own thread")};
  std::promise<CredentialResult<T>> outcome;
  auto result = outcome.get_future();
  start([&outcome](CredentialResult<T> r) { outcome.set_value(std::move(r)); });
  return result.get();
}

// --- operations, each on the client's thread ---

struct Found {
  Items ours;    // unlocked items of the console's schema
  Items locked;  // items of a locked collection, whatever their schema
};

bool is_ours(SecretItem* item) {
  gchar* name = secret_item_get_schema_name(item);
  const bool ours = name && std::strcmp(name, kSchemaName) == 0;
  g_free(name);
  return ours;
}

// Items whose attributes match, unlocked or not. An item removed while the
// search loads what it found fails the whole search: look again.
void search(const Service& service, Attributes attrs, Then<Found> then, const SecretSchema* by = search_schema(),
            int tries = 5) {
  const Table table = attribute_table(attrs);
  secret_service_search(
      service.get(), by, table.get(), SECRET_SEARCH_ALL, nullptr, on_ready,
      when_ready([service, attrs = std::move(attrs), table, then = std::move(then), by, tries](GObject*,
                                                                                             GAsyncResult* r) mutable {
        GError* err = nullptr;
        Items items = take_items(secret_service_search_finish(service.get(), r, &err));
        if (err && tries > 1 && is_no_such_object(err)) {
          g_error_free(err);
          return search(service, std::move(attrs), std::move(then), by, tries - 1);
        }
        if (err) return then(fail(err));
        Found found;
        for (auto& item : items) {
          if (secret_item_get_locked(item.get()))
            found.locked.push_back(std::move(item));
          else if (is_ours(item.get()))
            found.ours.push_back(std::move(item));
        }
        then(std::move(found));
      }));
}

// search(), with the locked items it finds unlocked first when `unlock`
// asks for it. What stays locked (the user refused, or no prompt could be
// shown) stays in `locked`.
void find(const Service& service, Attributes attrs, CredentialUnlock unlock, Then<Found> then) {
  search(service, attrs, [service, attrs, unlock, then = std::move(then)](Out<Found> found) mutable {
    if (!found || unlock == CredentialUnlock::never || found->locked.empty()) return then(std::move(found));
    GList* list = nullptr;
    for (const auto& item : found->locked) list = g_list_append(list, item.get());
    secret_service_unlock(service.get(), list, nullptr, on_ready,
                          when_ready([service, attrs, then = std::move(then), found = std::move(*found)](
                                         GObject*, GAsyncResult* r) mutable {
                            GError* err = nullptr;
                            const gint unlocked = secret_service_unlock_finish(service.get(), r, nullptr, &err);
                            if (err) return then(fail(err));
                            if (unlocked <= 0) return then(std::move(found));
                            search(service, std::move(attrs), std::move(then));
                          }));
    g_list_free(list);
  });
}

Attributes by_target(const std::string& target) { return {{"target", target}}; }

void read_secret_of(const Service& service, std::string target, CredentialUnlock unlock, Then<std::string> then,
                    int tries = 5) {
  find(service, by_target(target), unlock,
       [service, target, unlock, then = std::move(then), tries](Out<Found> found) mutable {
         if (!found) return then(found.error());
         if (found->ours.empty()) return then(fail(found->locked.empty() ? no_entry() : locked()));
         const Item item = found->ours.front();
         secret_item_load_secret(
             item.get(), nullptr, on_ready,
             when_ready([service, target, unlock, then = std::move(then), tries, item](GObject*, GAsyncResult* r) mutable {
               GError* err = nullptr;
               if (!secret_item_load_secret_finish(item.get(), r, &err)) {
                 if (!is_no_such_object(err)) return then(fail(err));
                 // Removed since the search found it: look again, and
                 // none is there unless it was saved anew meanwhile.
                 g_error_free(err);
                 if (tries <= 1) return then(fail(no_entry()));
                 return read_secret_of(service, std::move(target), unlock, std::move(then), tries - 1);
               }
               const ValuePtr value(secret_item_get_secret(item.get()));
               if (!value) return then(fail(locked()));
               gsize length = 0;
               const gchar* bytes = secret_value_get(value.get(), &length);
               if (!is_utf8(bytes, length))
                 return then(fail({CredentialFailure::bad_encoding, std::string(kCredentialBadEncodingText)}));
               then(std::string(bytes, length));
             }));
       });
}

// Deletes every item of `items` in turn; true when one was deleted. Items
// another client removed meanwhile count as gone.
void delete_items(std::shared_ptr<Items> items, std::size_t next, bool any, Then<bool> then) {
  if (next == items->size()) return then(any);
  const Item item = (*items)[next];
  secret_item_delete(item.get(), nullptr, on_ready,
                     when_ready([items, next, any, then = std::move(then), item](GObject*, GAsyncResult* r) mutable {
                       GError* err = nullptr;
                       const bool deleted = secret_item_delete_finish(item.get(), r, &err);
                       if (err && !is_no_such_object(err)) return then(fail(err));
                       if (err) g_error_free(err);
                       delete_items(std::move(items), next + 1, any || deleted, std::move(then));
                     }));
}

void delete_target(const Service& service, const std::string& target, Then<void> then) {
  find(service, by_target(target), CredentialUnlock::ask, [then = std::move(then)](Out<Found> found) mutable {
    if (!found) return then(found.error());
    if (found->ours.empty()) return then(fail(found->locked.empty() ? no_entry() : locked()));
    delete_items(std::make_shared<Items>(std::move(found->ours)), 0, false, [then = std::move(then)](Out<bool> any) {
      if (!any) return then(any.error());
      if (!*any) return then(fail(no_entry()));
      then(Out<void>());
    });
  });
}

void delete_target_async(std::string target, CredentialCallback<void> done) {
  if (!carried_whole(target)) return report(std::move(done), no_entry());
  call_store<void>([target](const Service& s, Then<void> then) { delete_target(s, target, std::move(then)); },
                     std::move(done));
}

}  // namespace

void CredentialEntry::get_secret_async(CredentialUnlock unlock, CredentialCallback<std::string> done) const {
  if (!carried_whole(target_)) return report(std::move(done), no_entry());
  call_store<std::string>(
      [target = target_, unlock](const Service& s, Then<std::string> then) {
        read_secret_of(s, target, unlock, std::move(then));
      },
      std::move(done));
}

CredentialResult<std::string> CredentialEntry::get_secret(CredentialUnlock unlock) const {
  return wait_for<std::string>([&](CredentialCallback<std::string> done) { get_secret_async(unlock, std::move(done)); });
}

void CredentialEntry::set_secret_async(std::string secret, CredentialCallback<void> done) const {
  if (auto r = check_secret_length(secret); !r) return report(std::move(done), r.error());
  if (!carried_whole(target_)) return report(std::move(done), not_storable());
  const Table table = attribute_table({{"service", service_}, {"target", target_}, {"user", user_}});
  auto value = std::shared_ptr<SecretValue>(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"), secret_value_unref);
  call_store<void>(
      [table, value, label = target_](const Service& s, Then<void> then) {
        // Storing replaces the item whose attributes are the same, which
        // here means the item of the same target name; a locked default
        // collection is unlocked first (the desktop may prompt).
        secret_service_store(s.get(), schema(), table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                             nullptr, on_ready,
                             when_ready([s, table, value, then = std::move(then)](GObject*, GAsyncResult* r) {
                               GError* err = nullptr;
                               if (!secret_service_store_finish(s.get(), r, &err)) return then(fail(err));
                               then(Out<void>());
                             }));
      },
      std::move(done));
}

CredentialResult<void> CredentialEntry::set_secret(std::string_view secret) const {
  return wait_for<void>(
      [&](CredentialCallback<void> done) { set_secret_async(std::string(secret), std::move(done)); });
}

CredentialResult<void> CredentialEntry::delete_credential() const { return delete_credential_target(target_); }

CredentialResult<std::vector<std::string>> enumerate_credential_targets(std::string_view service_name) {
  using Targets = std::vector<std::string>;
  return wait_for<Targets>([&](CredentialCallback<Targets> done) {
    call_store<Targets>(
        [of_service = Attributes{{"service", std::string(service_name)}}](const Service& s, Then<Targets> then) {
          // First the items of that service in a locked collection, whose
          // targets cannot be read until they are unlocked.
          find(s, of_service, CredentialUnlock::ask, [s, then = std::move(then)](Out<Found> found) mutable {
            if (!found) return then(found.error());
            if (!found->locked.empty()) return then(fail(locked()));
            // By the schema's name: an empty search matches nothing else.
            search(s, {}, [then = std::move(then)](Out<Found> all) {
              if (!all) return then(all.error());
              Targets targets;
              for (const auto& item : all->ours) {
                GHashTable* a = secret_item_get_attributes(item.get());
                if (!a) continue;
                if (const auto* t = static_cast<const char*>(g_hash_table_lookup(a, "target"))) targets.emplace_back(t);
                g_hash_table_unref(a);
              }
              then(std::move(targets));
            }, schema());
          });
        },
        std::move(done));
  });
}

CredentialResult<void> delete_credential_target(std::string_view target) {
  return wait_for<void>(
      [&](CredentialCallback<void> done) { delete_target_async(std::string(target), std::move(done)); });
}

}  // namespace orv
