// The window on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <memory>

#include "platform/window.hpp"

namespace norva::platform {
namespace {

// Every page file comes through this scheme; own_page accepts only the "app" host used by the
// start page.
constexpr const char* kScheme = "norva";
constexpr const char* kHandler = "norva";
constexpr const char* kStartPage = "norva://app/index.html";

// The application icon, compiled in (icons/128x128.png).
__asm__(".section .rodata\n.balign 16\nnorva_window_icon:\n.incbin \"" NORVA_WINDOW_ICON "\"\nnorva_window_icon_end:\n.previous");
// The two labels defined by the assembly above bracket the icon bytes, so their difference is the
// icon's size.
extern "C" const unsigned char norva_window_icon[];
extern "C" const unsigned char norva_window_icon_end[];

// The stream does not own the bytes (no destroy notify); if they cannot be decoded, the window
// keeps its default icon.
void set_icon(GtkWindow* window) {
  GInputStream* in = g_memory_input_stream_new_from_data(
      norva_window_icon, static_cast<gssize>(norva_window_icon_end - norva_window_icon), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (pixbuf != nullptr) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

// One entry per label in State::windows; the widget and the view belong to GTK.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// A call from the page that is still waiting for its answer. It holds a reference on the reply and
// on the JS context until answer releases both. generation records which page load made the call.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  unsigned generation;
};

// One instance per process, a static of gtk_run_window; the callbacks reach it through g_state
// because none of them is given user data.
struct State {
  WindowHooks hooks;
  WindowConfig config;
  // The window's view goes to the first automation request only: the product
  // has one window and opens no other for a driver.
  bool automation_view_given = false;
  std::map<std::string, Window> windows;
  // Replies belong to the page that asked; a reload starts a new generation.
  unsigned generation = 0;
};

// Null until gtk_run_window sets it; gtk_show_and_focus checks for that, and the other callbacks
// are connected only after it is set.
State* g_state = nullptr;

// Runs `fn` on the main thread.
void on_main(std::function<void()> fn) {
  // The function is moved to the heap because it must outlive this call; the destroy notify
  // deletes it after the one-shot source has run or been dropped.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Leading slashes are stripped and an empty path means the index: "/" becomes "index.html", and
// "//css/a.css" becomes "css/a.css".
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<PageFile> file;
  if (g_state->hooks.page_file) file = g_state->hooks.page_file(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are part of the executable: no copy, nothing to free.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  // The MIME type is copied into a std::string so that a NUL-terminated string is handed to
  // WebKit.
  const std::string mime(file->mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()), mime.c_str());
  g_object_unref(stream);
}

// Must run on the main thread. The answer becomes {"ok":true,"result":…} or {"ok":false,"error":…}
// and is turned into a JS value in the asking page's context. Both references are released whether
// or not it is sent.
void answer(const Pending& p, const Result<Json>& result) {
  if (p.generation == g_state->generation) {
    Json reply = Json::object();
    if (result) {
      reply["ok"] = true;
      reply["result"] = *result;
    } else {
      reply["ok"] = false;
      reply["error"] = result.error();
    }
    const std::string text = reply.dump();
    JSCValue* value = jsc_value_new_from_json(p.context, text.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
  }
  // A reply for a page that was reloaded is dropped, never sent into the new page.
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

// References are taken before anything else so the reply can be given after this handler returns;
// returning TRUE tells WebKit a reply will follow. Missing or null args become {}: {cmd:"x"} runs
// with {}, while {cmd:"x", args:[1]} is rejected.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Pending pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                  g_state->generation};
  std::string cmd;
  Json args = Json::object();
  if (jsc_value_is_object(value)) {
    char* json = jsc_value_to_json(value, 0);
    // Parsing without exceptions gives a discarded value on bad JSON; that value is not an object,
    // so cmd stays empty and the request is rejected.
    Json message = Json::parse(json != nullptr ? json : "null", nullptr, false);
    g_free(json);
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
      cmd = message["cmd"].get<std::string>();
      if (message.contains("args") && !message["args"].is_null()) args = message["args"];
    }
  }
  if (cmd.empty() || !args.is_object()) {
    answer(pending, fail("bad request: expected {cmd: string, args: object}"));
    return TRUE;
  }
  // The shared pointer lets the callback be copied freely. on_call may complete on any thread, so
  // the answer is always posted back to the main thread.
  auto shared = std::make_shared<Pending>(pending);
  g_state->hooks.on_call(cmd, args, [shared](Result<Json> r) {
    on_main([shared, r = std::move(r)] { answer(*shared, r); });
  });
  return TRUE;
}

bool own_page(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, "norva://app/"); }

// Only navigation and new-window decisions are taken here; FALSE leaves any other decision to
// WebKit. A new-window request is always refused, even for one of our own pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the window: the system's handler gets http(s), the rest is dropped.
  webkit_policy_decision_ignore(decision);
  // Every refused address is offered to the hook, which decides what to open.
  if (uri != nullptr && g_state->hooks.open_external) g_state->hooks.open_external(uri);
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every permission request the page makes is refused.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Each load start begins a new generation, so answers to calls made by the previous page are
  // dropped in answer.
  if (event == WEBKIT_LOAD_STARTED) ++g_state->generation;
}

// Callable from any thread, since the walk over the windows happens on the main thread.
// push_event("x", {"a":1}) runs window.__norvaEvent.apply(null, ["x",{"a":1}]); a page that has
// not defined __norvaEvent ignores it.
void push_event(const std::string& name, const Json& payload) {
  Json call = Json::array({name, payload});
  std::string script = "window.__norvaEvent && window.__norvaEvent.apply(null, " + call.dump() + ");";
  on_main([script = std::move(script)] {
    for (auto& [label, w] : g_state->windows)
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Automation: WebKitWebDriver starts the product with the option that allows it
// and asks the web context for a session; the session's browsing context is the
// window's own web view, so the driver sees exactly what the user sees.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // Only the main window's view is given, and only once; any later request gets nullptr.
  auto it = g_state->windows.find(g_state->config.label);
  if (it == g_state->windows.end() || g_state->automation_view_given) return nullptr;
  g_state->automation_view_given = true;
  return it->second.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_state->config.automation_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // "1.4" gives 1.4.0, because sscanf returns 2 and micro stays 0; a version with no leading
  // number, such as "dev", sets none.
  if (std::sscanf(g_state->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// The driver closes its browsing context when the session ends: that is the window.
void on_automation_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

// Succeeds even when nothing is shown: before the window runs, or for an unknown label.
Status gtk_show_and_focus(const std::string& label) {
  if (g_state == nullptr) return {};
  auto it = g_state->windows.find(label);
  if (it == g_state->windows.end()) return {};  // no such window: nothing to show
  gtk_widget_show_all(it->second.window);
  gtk_window_present(GTK_WINDOW(it->second.window));
  return {};
}

// Runs the GTK main loop on the calling thread and returns only after the window is destroyed. The
// window stays hidden until gtk_show_and_focus is called with its label.
Status gtk_run_window(const WindowConfig& config, const WindowHooks& hooks) {
  int argc = 0;
  char** argv = nullptr;
  // GTK is initialised without command-line arguments; failure here means there is no display to
  // open.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  static State state;
  state.hooks = hooks;
  state.config = config;
  g_state = &state;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme as secure makes WebKit treat norva pages like https ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The "::norva" detail matches kHandler, so only messages sent to that handler reach on_message.
  g_signal_connect(content, "script-message-with-reply-received::norva", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

  // A view serves an automation session only if it was made for one.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", config.automation ? TRUE : FALSE,
                                            nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // No inspector, and script cannot open windows by itself.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  set_icon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Destroying the window ends gtk_main, which lets gtk_run_window return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  if (config.automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), window);
  // Registered under its label so push_event, gtk_show_and_focus and the automation session can
  // find it.
  state.windows[config.label] = Window{config.label, window, view};

  // on_ready receives push_event before the page loads. A failing setup returns before the page is
  // loaded and before the main loop starts.
  if (hooks.on_ready) hooks.on_ready(push_event);
  if (hooks.setup) {
    if (auto st = hooks.setup(); !st) return st;
  }
  webkit_web_view_load_uri(view, kStartPage);
  gtk_main();
  return {};
}

}  // namespace norva::platform
