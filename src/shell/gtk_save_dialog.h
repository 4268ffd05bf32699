// The save dialog of the GTK shell: a file chooser that takes the options'
// title, name, folder and filters, with every other choice off. An existing
// file is replaced without asking.
#pragma once

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace brimal::shell {

// A new save dialog (not shown yet) over `parent` (may be null).
GtkWidget* newSaveDialog(GtkWindow* parent, const SaveDialogOptions& options);

}  // namespace brimal::shell
