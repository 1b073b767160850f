/* The start-up reference: the smallest GTK 4 + libadwaita window of the same size
 * as Corrivan's, a header bar and one label. On its first painted frame it prints
 * CLOCK_MONOTONIC in nanoseconds ("first-paint <ns>") and its peak resident size,
 * then leaves. bench_startup runs it beside Corrivan. */
#include <adwaita.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

static void on_after_paint(GdkFrameClock *clock, gpointer data) {
  (void)clock;
  (void)data;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("first-paint %lld\nmax-rss-kib %ld\n", now_ns(), usage.ru_maxrss);
  fflush(stdout);
  _exit(0);
}

static void on_realize(GtkWidget *window, gpointer data) {
  (void)data;
  GdkFrameClock *clock = gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(window)));
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
}

static void on_activate(GtkApplication *app, gpointer data) {
  (void)data;
  GtkWidget *window = adw_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Hello");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), adw_header_bar_new());
  GtkWidget *label = gtk_label_new("Hello");
  gtk_widget_set_vexpand(label, TRUE);
  gtk_box_append(GTK_BOX(box), label);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), box);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), NULL);
  gtk_window_present(GTK_WINDOW(window));
}

int main(void) {
  AdwApplication *app = adw_application_new("app.corrivan.BenchHello", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  return g_application_run(G_APPLICATION(app), 0, NULL);
}
