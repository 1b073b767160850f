#pragma once
// The in-page notice: one outcome at the top of a page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Gtk {
class Box;
class Widget;
}  // namespace Gtk

namespace cv {

enum class NoticeKind : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

// "info", "warning" or "error".
const char* notice_kind_class(NoticeKind kind);
// "help-about-symbolic", "dialog-warning-symbolic" or "dialog-error-symbolic".
const char* notice_kind_icon(NoticeKind kind);

struct NoticeAction {
  std::string label;
  std::shared_ptr<std::function<void()>> callback;
};

using NoticeCloseHandler = std::shared_ptr<std::function<void()>>;

// Children in order: icon, text column, action button, close button. Title and
// body are plain text; an empty one is left out.
Gtk::Box* notice_widget(NoticeKind kind, const std::string& title, const std::string& body,
                        std::optional<NoticeAction> action = std::nullopt,
                        NoticeCloseHandler close = nullptr);

// Adds `widget` under the notice's text (its buttons, say).
void notice_append_below_text(Gtk::Box& notice, Gtk::Widget& widget);

// Empties `area` and appends one notice whose close button empties it again.
void set_single_notice(Gtk::Box& area, NoticeKind kind, const std::string& title, const std::string& body,
                       std::optional<NoticeAction> action = std::nullopt);

// Removes every child of a box, first child first.
void remove_all_children(Gtk::Box& box);

}  // namespace cv
