/*
 * Builds a GTK file chooser in save mode from the options' title, folder, name and filters,
 * returning it unshown so the caller can connect its response and show it.
 */
#include "shell/gtk_save_dialog.h"

#include "base/text.h"

namespace brimal::shell {

GtkWidget* newSaveDialog(GtkWindow* parent, const SaveDialogOptions& options) {
  // The two buttons answer with GTK_RESPONSE_CANCEL and GTK_RESPONSE_ACCEPT, the codes a response
  // handler tells apart.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                                  GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The operator picked the name in this dialog: an existing file is replaced.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
  gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // An empty folder leaves GTK's own starting folder in place.
  if (!options.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
  gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    // One filter may hold several patterns split on ";", so "*.png;*.jpg" adds two globs to a
    // single named filter.
    for (const auto& pattern : split(f.pattern, ";")) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace brimal::shell
