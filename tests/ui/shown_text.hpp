#pragma once
// The text a widget shows as a label would: figures that change often are drawn
// by inscriptions, the rest by labels.

#include <optional>
#include <string>

#include <gtkmm/inscription.h>
#include <gtkmm/label.h>

namespace cvtest {

inline std::optional<std::string> shown_text(Gtk::Widget& widget) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) return std::string(label->get_text());
  if (auto* figure = dynamic_cast<Gtk::Inscription*>(&widget)) return std::string(figure->get_text());
  return std::nullopt;
}

}  // namespace cvtest
