/* Loaded into a GTK program with LD_PRELOAD by the benchmarks that time the real
 * program as a user starts it, so nothing of the benchmark is built into it. It appends
 * to the file named by CVBENCH_PROBE, one line each, CLOCK_MONOTONIC in nanoseconds:
 *   paint <ns>           every frame a window paints;
 *   shown <ns> <text>    the first frame in which a label showing one of the texts in
 *                        CVBENCH_PROBE_TEXTS (one a line) is drawn inside its window;
 *   stall <ns> <late>    with CVBENCH_PROBE_STALL_MS set, for that long after the first
 *                        frame: a high-priority 2 ms timer runs late by more than 5 ms
 *                        (nothing dispatches while a handler, a layout or a paint blocks
 *                        the main loop), <late> in nanoseconds.
 * It removes LD_PRELOAD and its own variables from the environment at once, so the
 * programs it starts (the engine) run without it. */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int probe_fd = -1;
static char **probe_texts = NULL;
static gboolean text_found = FALSE;
static long long stall_ms = 0;
static long long first_paint = 0;
static long long last_tick = 0;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

static void emit(const char *line) {
  if (probe_fd >= 0 && write(probe_fd, line, strlen(line)) < 0) probe_fd = -1;
}

static gboolean on_tick(gpointer data) {
  (void)data;
  const long long t = now_ns();
  const long long late = t - last_tick - 2000000LL;
  if (late > 5000000LL) {
    char line[96];
    snprintf(line, sizeof line, "stall %lld %lld\n", t, late);
    emit(line);
  }
  last_tick = t;
  return t - first_paint < stall_ms * 1000000LL ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* A label with one of the texts, mapped and at least partly inside `window`. */
static const char *find_text(GtkWidget *widget, GtkWidget *window) {
  if (!gtk_widget_get_mapped(widget)) return NULL;
  if (GTK_IS_LABEL(widget)) {
    const char *text = gtk_label_get_text(GTK_LABEL(widget));
    for (char **t = probe_texts; t && *t; ++t) {
      if (**t == '\0' || strcmp(text, *t) != 0) continue;
      graphene_rect_t bounds;
      if (gtk_widget_compute_bounds(widget, window, &bounds) && bounds.size.width > 0 && bounds.size.height > 0 &&
          bounds.origin.x < gtk_widget_get_width(window) && bounds.origin.y < gtk_widget_get_height(window) &&
          bounds.origin.x + bounds.size.width > 0 && bounds.origin.y + bounds.size.height > 0)
        return *t;
    }
  }
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    const char *found = find_text(child, window);
    if (found) return found;
  }
  return NULL;
}

static void on_after_paint(GdkFrameClock *clock, gpointer window) {
  (void)clock;
  const long long t = now_ns();
  char line[320];
  snprintf(line, sizeof line, "paint %lld\n", t);
  emit(line);
  if (!first_paint) {
    first_paint = t;
    if (stall_ms > 0) {
      last_tick = t;
      g_timeout_add_full(G_PRIORITY_HIGH, 2, on_tick, NULL, NULL);
    }
  }
  if (!text_found && probe_texts) {
    const char *found = find_text(GTK_WIDGET(window), GTK_WIDGET(window));
    if (found) {
      text_found = TRUE;
      snprintf(line, sizeof line, "shown %lld %s\n", t, found);
      emit(line);
    }
  }
}

static void hook_surface(GtkWidget *window) {
  GtkNative *native = GTK_NATIVE(window);
  GdkSurface *surface = gtk_native_get_surface(native);
  if (!surface || g_object_get_data(G_OBJECT(window), "cvbench-probe")) return;
  g_object_set_data(G_OBJECT(window), "cvbench-probe", GINT_TO_POINTER(1));
  g_signal_connect(gdk_surface_get_frame_clock(surface), "after-paint", G_CALLBACK(on_after_paint), window);
}

static void on_realize(GtkWidget *window, gpointer data) {
  (void)data;
  hook_surface(window);
}

static void on_toplevels_changed(GListModel *list, guint position, guint removed, guint added, gpointer data) {
  (void)removed;
  (void)data;
  for (guint i = position; i < position + added; ++i) {
    GtkWidget *window = GTK_WIDGET(g_list_model_get_item(list, i));
    if (gtk_widget_get_realized(window))
      hook_surface(window);
    else
      g_signal_connect(window, "realize", G_CALLBACK(on_realize), NULL);
    g_object_unref(window);
  }
}

static gboolean attach(gpointer data) {
  (void)data;
  if (!gtk_is_initialized()) return G_SOURCE_CONTINUE;
  GListModel *toplevels = gtk_window_get_toplevels();
  g_signal_connect(toplevels, "items-changed", G_CALLBACK(on_toplevels_changed), NULL);
  on_toplevels_changed(toplevels, 0, 0, g_list_model_get_n_items(toplevels), NULL);
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) static void probe_start(void) {
  const char *path = getenv("CVBENCH_PROBE");
  const char *texts = getenv("CVBENCH_PROBE_TEXTS");
  const char *stall = getenv("CVBENCH_PROBE_STALL_MS");
  if (path) probe_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (texts && *texts) probe_texts = g_strsplit(texts, "\n", -1);
  if (stall) stall_ms = atoll(stall);
  unsetenv("LD_PRELOAD");
  unsetenv("CVBENCH_PROBE");
  unsetenv("CVBENCH_PROBE_TEXTS");
  unsetenv("CVBENCH_PROBE_STALL_MS");
  if (probe_fd >= 0) g_timeout_add(1, attach, NULL);
}
