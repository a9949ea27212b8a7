// desktop_blank: the floor of the desktop start-up figure. One GTK window of the desktop program's size
// and background with a WebKit view on an empty page, shown at once; nothing else. SIGTERM closes it.
// --no-compositing takes the desktop program's hardware-acceleration policy (never), to tell what the
// policy itself saves from what the program adds.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool noCompositing = argc > 1 && std::strcmp(argv[1], "--no-compositing") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "desktop_blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 860);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The desktop program's window colour: what the watcher counts as not yet drawn.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #050b14; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  if (noCompositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>",
                            "app://blank/");
  gtk_widget_show_all(window);

  g_unix_signal_add(
      SIGTERM,
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      window);
  gtk_main();
  return 0;
}
