#pragma once
// Brings a list store to a wanted sequence of item objects with one splice over the
// part between the common start and the common end, so that a list view rebinds only
// what moved; item objects kept across the splice keep their widgets.

#include <vector>

#include <giomm/liststore.h>

namespace cv {

template <class T>
void sync_list_store(Gio::ListStore<T>& store, const std::vector<Glib::RefPtr<T>>& wanted) {
  const guint n = store.get_n_items();
  const guint m = static_cast<guint>(wanted.size());
  auto same = [&](guint at, guint want) {
    GObject* item = static_cast<GObject*>(g_list_model_get_item(G_LIST_MODEL(store.gobj()), at));
    const bool equal = item == G_OBJECT(wanted[want]->gobj());
    g_object_unref(item);
    return equal;
  };
  guint prefix = 0;
  while (prefix < n && prefix < m && same(prefix, prefix)) ++prefix;
  guint suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && same(n - 1 - suffix, m - 1 - suffix)) ++suffix;
  if (prefix == n && prefix == m) return;
  std::vector<Glib::RefPtr<T>> middle(wanted.begin() + prefix, wanted.end() - suffix);
  store.splice(prefix, n - prefix - suffix, middle);
}

}  // namespace cv
