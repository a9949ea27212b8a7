#include "shell/gtk_shell.h"

#include <cairo.h>
#include <glib-unix.h>
#include <signal.h>

#include <clocale>

#include "shell/bridge_script.h"
#include "shell/page.h"

namespace torvak::shell {

namespace {

constexpr const char* kPageUri = "app://torvak/index.html";
constexpr const char* kPagePrefix = "app://torvak/";
constexpr const char* kTestChannel = "torvakTest";
constexpr GdkRGBA kBackground{5 / 255.0, 11 / 255.0, 20 / 255.0, 1.0};

// Copies the message text while the result is still valid (only inside the signal handler).
std::string messageText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* s = jsc_value_to_string(value);
  return s ? s : "";
}

void servePage(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path != "/" && path != "/index.html") {
    g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  std::string_view page = embeddedPage();
  g_autoptr(GInputStream) stream =
      g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
}

// Only the page itself may be shown; every other navigation and every new window is refused.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kPagePrefix))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Installed, the icon comes from the icon theme in every size; run from a build tree, the theme has
// none and the embedded one is used. The window exists already: it gets the icon itself as well as
// being the default for any later window.
void setWindowIcon(GtkWindow* window) {
  gtk_window_set_default_icon_name(kAppId);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppId)) {
    gtk_window_set_icon_name(window, kAppId);
    return;
  }
  std::string_view png = embeddedIcon();
  g_autoptr(GInputStream) in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  if (!icon) return;
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(window, icon);
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The clipboard keeps its own copy of the text until another owner takes it.
void clipboardGet(GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
  gtk_selection_data_set_text(data, static_cast<const char*>(text), -1);
}
void clipboardClear(GtkClipboard*, gpointer text) {
  g_free(text);
}

GdkMonitor* monitorOf(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  GdkMonitor* m = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

}  // namespace

GtkShell::~GtkShell() {
  finish();
}

void GtkShell::onGui(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::deliver(const std::string& message) {
  evaluate("window.__torvakBridge.receive(" + message + ");void 0");
}

void GtkShell::evaluate(const std::string& script) {
  if (view_)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

Error GtkShell::run(App& app, const PageFacts& page) {
  g_set_prgname(kAppId);
  g_set_application_name("TORVAK Speedtest");
  gdk_set_program_class(kAppId);
  if (!gtk_init_check(nullptr, nullptr)) return Error::make("cannot open the display");
  // GTK has set the process locale from the environment: its own texts and input follow the user's
  // language. Numbers stay in the C form, so nothing in the process (libraries included) writes a
  // decimal comma into a request or a file; our own code writes its numbers without the locale anyway.
  std::setlocale(LC_NUMERIC, "C");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  begin(app);
  // The page is one embedded document that stores nothing: no data on disk, the smallest caches.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", servePage, nullptr, nullptr);
  buildWindow();
  buildView(makeContentManager(page));

  // The page may call as soon as its script runs; calls wait until startup has stored the context.
  startApp();
  webkit_web_view_load_uri(view_, kPageUri);
  // The web process starts with the load; the icon theme is read meanwhile (the window is still hidden).
  setWindowIcon(GTK_WINDOW(window_));

  // A termination request closes the window like its close button, so the same clean-up runs.
  auto closeWindow = [](gpointer self) -> gboolean {
    auto* s = static_cast<GtkShell*>(self);
    if (s->window_) gtk_widget_destroy(s->window_);
    return G_SOURCE_CONTINUE;
  };
  guint sigterm = g_unix_signal_add(SIGTERM, closeWindow, this);
  guint sigint = g_unix_signal_add(SIGINT, closeWindow, this);

  gtk_main();
  g_source_remove(sigterm);
  g_source_remove(sigint);

  finish();
  g_clear_object(&context_);
  return {};
}

// The page's scripts (the bridge, and the tests' own when set) and the channels they post to.
WebKitUserContentManager* GtkShell::makeContentManager(const PageFacts& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_autoptr(WebKitUserScript) bridge = webkit_user_script_new(
      bridgeScript(page, Transport::WebKit).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  g_signal_connect(content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeChannel);
  if (!hooks_.script.empty()) {
    g_autoptr(WebKitUserScript) test =
        webkit_user_script_new(hooks_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, test);
  }
  if (hooks_.message) {
    g_signal_connect(content, (std::string("script-message-received::") + kTestChannel).c_str(),
                     G_CALLBACK(onTestMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kTestChannel);
  }
  return content;
}

// The top-level window, not yet shown: the page shows it when it is ready.
void GtkShell::buildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "TORVAK Speedtest");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #050b14; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
}

// The web view inside the window; it takes over the content manager.
void GtkShell::buildView(WebKitUserContentManager* content) {
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_default_charset(settings, "utf-8");
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page has no animation or effect that needs the GPU; compositing would keep a GL renderer (a
  // software one where there is no GPU) in the web process: about 90 MB more and a slower first paint.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
}

void GtkShell::onDestroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->window_ = nullptr;
  s->view_ = nullptr;
  gtk_main_quit();
}

void GtkShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) s->pageLoading();
  if (event != WEBKIT_LOAD_FINISHED || s->domReadySent_) return;
  s->domReadySent_ = true;
  s->startDomReady(s->hooks_.domReady);
}

void GtkShell::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<GtkShell*>(self)->pageMessage(messageText(result));
}

void GtkShell::onTestMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<GtkShell*>(self)->hooks_.message(messageText(result));
}

void GtkShell::emit(const std::string& name, const std::optional<Json>& payload) {
  if (hooks_.emitted) hooks_.emitted(name);
  queueEvent(name, payload);
}

void GtkShell::openURL(const std::string& address) {
  if (!isWebAddress(address)) {
    g_debug("refused to open %s", address.c_str());
    return;
  }
  onGui([address] {
    g_autoptr(GError) err = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err))
      g_debug("cannot open %s: %s", address.c_str(), err->message);
  });
}

bool GtkShell::copyText(const std::string& text) {
  auto ok = onGuiWait<bool>([this, text] {
    if (!window_) return false;
    GtkClipboard* clipboard = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    char* copy = g_strdup(text.c_str());
    bool set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), clipboardGet,
                                           clipboardClear, copy);
    if (!set) g_free(copy);
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
    return set;
  });
  return ok.value_or(false);
}

void GtkShell::quit() {
  onGui([this] {
    if (window_) gtk_widget_destroy(window_);
  });
}

std::optional<std::vector<Screen>> GtkShell::screens() {
  using List = std::optional<std::vector<Screen>>;
  auto list = onGuiWait<List>([this]() -> List {
    if (!window_) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    GdkMonitor* current = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);  // may be NULL on X11
    int n = gdk_display_get_n_monitors(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    std::vector<Screen> out;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geo;
      gdk_monitor_get_geometry(m, &geo);
      out.push_back({m == current, m == primary, geo.width, geo.height});
    }
    return out;
  });
  return list.value_or(std::nullopt);
}

void GtkShell::setSize(int width, int height) {
  onGui([this, width, height] {
    if (!window_) return;
    size_ = {width, height};
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  });
}

void GtkShell::centre() {
  onGui([this] {
    if (!window_) return;
    GdkMonitor* m = monitorOf(window_);
    if (!m) return;
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    gtk_window_move(GTK_WINDOW(window_), geo.x + (geo.width - size_.width) / 2,
                    geo.y + (geo.height - size_.height) / 2);
  });
}

void GtkShell::show() {
  onGui([this] {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::snapshot(const std::string& pngPath, std::function<void(bool ok)> done) {
  if (!view_) {
    done(false);
    return;
  }
  struct Pending {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        g_autoptr(GError) err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
        bool ok = surface && cairo_surface_write_to_png(surface, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
        p->done(ok);
      },
      new Pending{pngPath, std::move(done)});
}

}  // namespace torvak::shell
