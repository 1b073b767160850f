/*
 * Turns template notes into a vertical box of rows: the wizard rules split the text into blocks
 * and supply each block's markup, and this code lays them out. Every widget is managed, so it is
 * freed with the container that takes it.
 */
#include "pages/new_vm/template_notes.hpp"

#include <gtkmm.h>

#include "pages/new_vm/wizard_rules.hpp"
#include "ui/labels.hpp"

namespace cv {
namespace {

Gtk::Label* note_label() {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label->set_max_width_chars(30);
  label->add_css_class("dim-label");
  return label;
}

}  // namespace

Gtk::Box* render_template_notes(std::string_view notes) {
  auto* out = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  for (const new_vm::NoteBlock& block : new_vm::note_blocks(notes)) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    if (!block.marker.empty()) {
      row->set_margin_start(8);
      Gtk::Label* marker = note_label();
      marker->set_text(block.marker);
      marker->set_valign(Gtk::Align::START);
      row->append(*marker);
    }
    std::string text;
    // The source lines of a block are joined with a space, so "a" and "b" become "a b" and the
    // label does its own wrapping.
    for (const std::string& line : block.lines) text += (text.empty() ? "" : " ") + line;
    Gtk::Label* label = note_label();
    label->set_markup(new_vm::note_markup(text));
    make_selectable(*label);
    label->set_hexpand(true);
    row->append(*label);
    out->append(*row);
  }
  return out;
}

}  // namespace cv
