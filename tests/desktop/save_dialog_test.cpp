// The save dialog as the operator meets it: the given title, name, folder
// and filter, every other choice off, and no question before an existing
// file is replaced.
#include <gtest/gtest.h>

#include "shell/gtk_save_dialog.h"

namespace brimal::shell {
namespace {

TEST(SaveDialog, TakesTheOptionsWithEveryOtherChoiceOffAndReplacesWithoutAsking) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  SaveDialogOptions options;
  options.title = "保存 Brimal 工位截图";
  options.defaultFilename = "brimal-A1-station-3.png";
  options.filters = {{"PNG 图片", "*.png"}};
  GtkWidget* dialog = newSaveDialog(nullptr, options);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "保存 Brimal 工位截图");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_show_hidden(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "brimal-A1-station-3.png");
  g_free(name);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "PNG 图片");
  g_slist_free(filters);
  gtk_widget_destroy(dialog);

  // Choices the options turn on are on.
  options.showHiddenFiles = true;
  options.canCreateDirectories = true;
  dialog = newSaveDialog(nullptr, options);
  EXPECT_TRUE(gtk_file_chooser_get_show_hidden(GTK_FILE_CHOOSER(dialog)));
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog)));
  gtk_widget_destroy(dialog);
}

}  // namespace
}  // namespace brimal::shell
