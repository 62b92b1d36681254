// The credential-store client on the desktop's Secret Service (libsecret).
// Each credential is one item of the default collection whose attributes
// are the service name, the target name and the user name; the secret is
// stored as UTF-8 text.
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace orv {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.orvanel.GenericCredential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// Errors that mean the store cannot be reached or opened: no session bus,
// no secret service on it, the service gone, or a collection it could not
// unlock. Everything else is a failure of the store itself.
bool is_access_error(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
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

CredentialError map_error(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return {CredentialFailure::platform, credential_platform_failure_text("unknown error")};
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  const std::string text = e->message ? e->message : "unknown error";
  if (is_access_error(e.get())) return {CredentialFailure::no_access, credential_no_access_text(text)};
  return {CredentialFailure::platform, credential_platform_failure_text(text)};
}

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

CredentialError locked() {
  return {CredentialFailure::no_access, credential_no_access_text("the collection holding the item is locked")};
}

// The shared connection to the service, with a session for moving secrets.
CredentialResult<ServicePtr> open_service() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) return map_error(err);
  return ServicePtr(s);
}

// Attribute tables borrow the texts; they live no longer than the call.
HashPtr attributes(const std::string* service, const std::string* target, const std::string* user) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  if (service) g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service->c_str()));
  if (target) g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>(target->c_str()));
  if (user) g_hash_table_insert(t, const_cast<char*>("user"), const_cast<char*>(user->c_str()));
  return HashPtr(t);
}

CredentialResult<void> clear(const HashPtr& attrs) {
  auto service = open_service();
  if (!service) return service.error();
  GError* err = nullptr;
  const gboolean removed = secret_service_clear_sync(service->get(), schema(), attrs.get(), nullptr, &err);
  if (err) return map_error(err);
  if (!removed) return no_entry();
  return {};
}

}  // namespace

CredentialResult<std::string> CredentialEntry::get_secret() const {
  if (!carried_whole(target_)) return no_entry();
  auto service = open_service();
  if (!service) return service.error();
  const auto attrs = attributes(nullptr, &target_, nullptr);
  GError* err = nullptr;
  ItemList items;
  items.list = secret_service_search_sync(service->get(), schema(), attrs.get(),
                                          static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                          nullptr, &err);
  if (err) return map_error(err);
  if (!items.list) return no_entry();
  auto* item = static_cast<SecretItem*>(items.list->data);
  if (secret_item_get_locked(item)) return locked();
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    if (!secret_item_load_secret_sync(item, nullptr, &err)) return map_error(err);
    value.reset(secret_item_get_secret(item));
    if (!value) return locked();
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!is_utf8(bytes, length))
    return CredentialError{CredentialFailure::bad_encoding, std::string(kCredentialBadEncodingText)};
  return std::string(bytes, length);
}

CredentialResult<void> CredentialEntry::set_secret(std::string_view secret) const {
  if (auto r = check_secret_length(secret); !r) return r;
  if (!carried_whole(target_)) return not_storable();
  auto service = open_service();
  if (!service) return service.error();
  const auto attrs = attributes(&service_, &target_, &user_);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* err = nullptr;
  // Storing replaces the item whose attributes are the same, which here
  // means the item of the same target name.
  if (!secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, target_.c_str(),
                                 value.get(), nullptr, &err))
    return map_error(err);
  return {};
}

CredentialResult<void> CredentialEntry::delete_credential() const {
  if (!carried_whole(target_)) return no_entry();
  return clear(attributes(nullptr, &target_, nullptr));
}

namespace {
// gnome-keyring answers a path it no longer has with UnknownMethod.
bool is_no_such_object(const GError* err) {
  return g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}
}  // namespace

CredentialResult<std::vector<std::string>> enumerate_credential_targets() {
  auto service = open_service();
  if (!service) return service.error();
  const auto attrs = attributes(nullptr, nullptr, nullptr);
  GError* err = nullptr;
  ItemList items;
  // An item deleted by another client between the service's search and the
  // loading of what it found fails the whole search; look again.
  for (int attempt = 0;; ++attempt) {
    items.list = secret_service_search_sync(service->get(), schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &err);
    if (!err) break;
    if (attempt < 5 && is_no_such_object(err)) {
      g_clear_error(&err);
      continue;
    }
    return map_error(err);
  }
  std::vector<std::string> targets;
  for (GList* l = items.list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GHashTable* a = secret_item_get_attributes(item);
    if (!a) continue;
    if (const auto* t = static_cast<const char*>(g_hash_table_lookup(a, "target"))) targets.emplace_back(t);
    g_hash_table_unref(a);
  }
  return targets;
}

CredentialResult<void> delete_credential_target(std::string_view target) {
  const std::string t(target);
  if (!carried_whole(t)) return no_entry();
  return clear(attributes(nullptr, &t, nullptr));
}

}  // namespace orv
