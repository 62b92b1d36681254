// The framework's side inside each web process (a WebKit web-process
// extension, loaded from the folder beside the program): it takes the event
// batches the window sends to its page and hands them to the page's bridge,
// with their payloads parsed natively from the JSON text, so that the page
// gets values and no script text, and the bytes come from memory the window
// shares with this process (event_wire.h has the messages).
//
// Everything here runs on the web process's main thread, where WebKit calls
// its signals and the page's scripts run.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "framework/event_wire.h"

namespace {

// One page of this process.
struct PageState {
  // The top frame (weak: WebKit owns it) and the document whose bridge
  // attached, with its delivery function.
  WebKitFrame* frame = nullptr;
  JSCContext* context = nullptr;
  JSCValue* deliver = nullptr;
  // The window's region for this page, mapped for reading; its descriptor
  // is kept, to read it through should the mapping fail.
  int ring_fd = -1;
  const char* ring = nullptr;
  std::size_t ring_size = 0;

  ~PageState() {
    forget_document();
    unmap();
    if (frame) g_object_remove_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&frame));
  }
  void forget_document() {
    if (deliver) g_object_unref(deliver);
    if (context) g_object_unref(context);
    deliver = nullptr;
    context = nullptr;
  }
  void unmap() {
    if (ring) ::munmap(const_cast<char*>(ring), ring_size);
    if (ring_fd >= 0) ::close(ring_fd);
    ring_fd = -1;
    ring = nullptr;
    ring_size = 0;
  }
  void watch_frame(WebKitFrame* f) {
    if (frame == f) return;
    if (frame) g_object_remove_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&frame));
    frame = f;
    g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&frame));
  }
};

PageState* state_of(WebKitWebPage* page) {
  return static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "orv-events"));
}

// Called by the bridge, once per document: its delivery function.
gboolean on_attach(JSCValue* deliver, gpointer data) {
  auto* st = static_cast<PageState*>(data);
  if (st->deliver || !jsc_value_is_function(deliver)) return FALSE;
  st->context = jsc_value_get_context(deliver);
  g_object_ref(st->context);
  st->deliver = JSC_VALUE(g_object_ref(deliver));
  return TRUE;
}

// A new document in a frame: the top frame's gets the attach function
// before any script of the page runs (the bridge, injected at document
// start, takes it away again).
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  PageState* st = state_of(page);
  if (!st) return;
  st->forget_document();
  st->watch_frame(frame);
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* attach = jsc_value_new_function(ctx, nullptr, G_CALLBACK(on_attach), st, nullptr, G_TYPE_BOOLEAN, 1,
                                            JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, fw::wire::kAttachGlobal, JSC_VALUE_PROPERTY_CONFIGURABLE, attach);
  g_object_unref(global);
  g_object_unref(attach);
  g_object_unref(ctx);
}

void map_ring(PageState& st, WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1 || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")))
    return;
  guint64 size = 0;
  g_variant_get(params, "(t)", &size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return;
  struct stat info {};
  st.unmap();
  if (::fstat(fd, &info) != 0 || size == 0 || static_cast<guint64>(info.st_size) < size) {
    ::close(fd);
    return;
  }
  st.ring_fd = fd;
  st.ring_size = size;
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (base != MAP_FAILED) st.ring = static_cast<const char*>(base);
}

// A batch's bytes in the region: in place, or read through the descriptor
// into `copy` when the region could not be mapped.
const char* ring_bytes(PageState& st, guint64 offset, guint64 length, std::string& copy) {
  if (st.ring_fd < 0 || offset > st.ring_size || length > st.ring_size - offset) return nullptr;
  if (st.ring) return st.ring + offset;
  copy.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(st.ring_fd, copy.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  return copy.data();
}

void clear_exception(JSCContext* ctx) {
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

// Hands one batch to the bridge of the document now shown, when that
// document's bridge attached; a batch for a document that has gone is
// dropped.
void deliver(PageState& st, guint64 id, const char* data, std::size_t size) {
  if (!st.deliver || !st.frame) return;
  JSCContext* now = webkit_frame_get_js_context(st.frame);
  const bool same = now == st.context;
  g_object_unref(now);
  if (!same) return;
  auto events = fw::wire::read_batch(data, size);
  if (!events) return;
  JSCContext* ctx = st.context;
  JSCValue* list = jsc_value_new_array(ctx, G_TYPE_NONE);
  guint at = 0;
  for (const auto& e : *events) {
    JSCValue* payload = jsc_value_new_from_json(ctx, e.payload.data());
    if (!payload || jsc_context_get_exception(ctx)) {
      if (payload) g_object_unref(payload);
      clear_exception(ctx);
      continue;
    }
    JSCValue* name = jsc_value_new_string(ctx, e.name.data());
    jsc_value_object_set_property_at_index(list, at++, name);
    jsc_value_object_set_property_at_index(list, at++, payload);
    g_object_unref(name);
    g_object_unref(payload);
  }
  JSCValue* r = jsc_value_function_call(st.deliver, G_TYPE_DOUBLE, static_cast<double>(id), JSC_TYPE_VALUE, list,
                                        G_TYPE_NONE);
  if (r) g_object_unref(r);
  clear_exception(ctx);
  g_object_unref(list);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  PageState* st = state_of(page);
  if (!st || !name) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (std::strcmp(name, fw::wire::kRingMessage) == 0) {
    map_ring(*st, message);
    return TRUE;  // sent without asking for an answer
  }
  if (std::strcmp(name, fw::wire::kBatchMessage) == 0) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttt)"))) {
      guint64 id = 0, offset = 0, length = 0;
      g_variant_get(params, "(ttt)", &id, &offset, &length);
      std::string copy;
      if (const char* bytes = ring_bytes(*st, offset, length, copy)) deliver(*st, id, bytes, length);
    }
  } else if (std::strcmp(name, fw::wire::kInlineBatchMessage) == 0) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tay)"))) {
      guint64 id = 0;
      GVariant* bytes = nullptr;
      g_variant_get(params, "(t@ay)", &id, &bytes);
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(bytes, &size, 1);
      deliver(*st, id, static_cast<const char*>(data), size);
      g_variant_unref(bytes);
    }
  } else {
    return FALSE;
  }
  // The answer tells the window that the batch is out of its slot and has
  // been run, whether or not a document took it.
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), "orv-events", new PageState,
                         [](gpointer p) { delete static_cast<PageState*>(p); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
