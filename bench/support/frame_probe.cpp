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
 * With CVBENCH_PROBE_CONTROL naming a file, the benchmark appends requests to it, one a
 * line, read every 2 ms:
 *   watch <text>         answered by "seen <ns> <text>" at the first frame after the
 *                        request that draws a label showing the text inside its window;
 *   where <text>         answered at once by "at <ns> <x> <y> <w> <h> <text>", where a
 *                        label showing the text lies on the X screen (root coordinates),
 *                        or "absent <ns> <text>" when none is shown: where to click.
 * It removes LD_PRELOAD and its own variables from the environment at once, so the
 * programs it starts (the engine) run without it. */
#include <fcntl.h>
#include <gdk/x11/gdkx.h>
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
static int control_fd = -1;
static GString *control_partial = NULL;
static GPtrArray *watched = NULL; /* texts asked for with "watch", not seen yet */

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

/* Whether `widget` lies at least partly inside `window`; its bounds there. */
static gboolean inside_window(GtkWidget *widget, GtkWidget *window, graphene_rect_t *bounds) {
  return gtk_widget_compute_bounds(widget, window, bounds) && bounds->size.width > 0 && bounds->size.height > 0 &&
         bounds->origin.x < gtk_widget_get_width(window) && bounds->origin.y < gtk_widget_get_height(window) &&
         bounds->origin.x + bounds->size.width > 0 && bounds->origin.y + bounds->size.height > 0;
}

/* A label (or an inscription) showing `text`, mapped and at least partly inside `window`. */
static GtkWidget *find_label(GtkWidget *widget, GtkWidget *window, const char *text) {
  if (!gtk_widget_get_mapped(widget)) return NULL;
  const char *shown = GTK_IS_LABEL(widget)         ? gtk_label_get_text(GTK_LABEL(widget))
                      : GTK_IS_INSCRIPTION(widget) ? gtk_inscription_get_text(GTK_INSCRIPTION(widget))
                                                   : NULL;
  if (shown && strcmp(shown, text) == 0) {
    graphene_rect_t bounds;
    if (inside_window(widget, window, &bounds)) return widget;
  }
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    GtkWidget *found = find_label(child, window, text);
    if (found) return found;
  }
  return NULL;
}

/* One of CVBENCH_PROBE_TEXTS shown in `window`, or none. */
static const char *find_text(GtkWidget *window) {
  for (char **t = probe_texts; t && *t; ++t)
    if (**t != '\0' && find_label(window, window, *t)) return *t;
  return NULL;
}

/* Where a shown label with `text` lies on the X screen, in any of the program's windows. */
static gboolean locate(const char *text, int *x, int *y, int *w, int *h) {
  GListModel *toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    GtkWidget *window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
    g_object_unref(window);
    GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface) || !gtk_widget_get_mapped(window)) continue;
    GtkWidget *label = find_label(window, window, text);
    graphene_rect_t bounds;
    if (!label || !inside_window(label, window, &bounds)) continue;
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    Display *display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Window child;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
                               (int)(sx + bounds.origin.x), (int)(sy + bounds.origin.y), &rx, &ry, &child))
      continue;
    *x = rx;
    *y = ry;
    *w = (int)bounds.size.width;
    *h = (int)bounds.size.height;
    return TRUE;
  }
  return FALSE;
}

/* The requests appended to the control file since the last look. */
static void read_control(void) {
  char buf[4096];
  ssize_t n;
  while ((n = read(control_fd, buf, sizeof buf)) > 0) g_string_append_len(control_partial, buf, n);
  char *end;
  while ((end = strchr(control_partial->str, '\n')) != NULL) {
    *end = '\0';
    const char *request = control_partial->str;
    char line[640];
    if (strncmp(request, "watch ", 6) == 0) {
      g_ptr_array_add(watched, g_strdup(request + 6));
    } else if (strncmp(request, "where ", 6) == 0) {
      int x, y, w, h;
      if (locate(request + 6, &x, &y, &w, &h))
        snprintf(line, sizeof line, "at %lld %d %d %d %d %s\n", now_ns(), x, y, w, h, request + 6);
      else
        snprintf(line, sizeof line, "absent %lld %s\n", now_ns(), request + 6);
      emit(line);
    }
    g_string_erase(control_partial, 0, end - control_partial->str + 1);
  }
}

static gboolean on_control_tick(gpointer data) {
  (void)data;
  read_control();
  return G_SOURCE_CONTINUE;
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
    const char *found = find_text(GTK_WIDGET(window));
    if (found) {
      text_found = TRUE;
      snprintf(line, sizeof line, "shown %lld %s\n", t, found);
      emit(line);
    }
  }
  for (guint i = 0; watched && i < watched->len;) {
    const char *text = (const char *)g_ptr_array_index(watched, i);
    if (find_label(GTK_WIDGET(window), GTK_WIDGET(window), text)) {
      snprintf(line, sizeof line, "seen %lld %s\n", t, text);
      emit(line);
      g_ptr_array_remove_index(watched, i);
    } else {
      ++i;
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
  const char *control = getenv("CVBENCH_PROBE_CONTROL");
  if (control) control_fd = open(control, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (path) probe_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (texts && *texts) probe_texts = g_strsplit(texts, "\n", -1);
  if (stall) stall_ms = atoll(stall);
  unsetenv("LD_PRELOAD");
  unsetenv("CVBENCH_PROBE");
  unsetenv("CVBENCH_PROBE_TEXTS");
  unsetenv("CVBENCH_PROBE_STALL_MS");
  unsetenv("CVBENCH_PROBE_CONTROL");
  if (probe_fd >= 0) g_timeout_add(1, attach, NULL);
  if (probe_fd >= 0 && control_fd >= 0) {
    control_partial = g_string_new(NULL);
    watched = g_ptr_array_new_with_free_func(g_free);
    g_timeout_add(2, on_control_tick, NULL);
  }
}
