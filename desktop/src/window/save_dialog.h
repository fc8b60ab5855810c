// The save dialog through which the operator chooses where a file of the program's goes (the
// diagnostics file): over window main, modal to it only, on the event loop's thread, asked from a
// command's thread of its own, which waits for the answer.
#pragma once

#include <QString>
#include <optional>
#include <string>

class QWidget;

namespace quillon {

// Shows a save dialog over parent (titled title, proposing suggested in the desktop folder, the
// file types of filter) and waits until the operator chose a file (its path) or cancelled
// (none). The dialog going without an answer (the program quitting) is none too. Called from any
// thread but parent's, whose event loop shows the dialog.
std::optional<std::string> ask_save_path(QWidget* parent, const QString& title, const QString& suggested,
                                         const QString& filter);

}  // namespace quillon
