// Running the desktop shell: the one place that picks the window toolkit
// (GTK 3 + WebKitGTK 4.1 in gtk_shell.cpp on Linux).
#pragma once

#include "base/error.h"
#include "shell/window_options.h"

namespace brimal::shell {

// Takes the single-instance lock for `options.singleInstanceId` (a launch
// whose identifier is held elsewhere hands itself over and returns at once
// with no error; when the holder is shutting down, it waits for the lock),
// opens the window with the page, runs the start-up callback on a thread of
// its own and the main loop until a quit (the page, the menu, closing a
// window that does not hide, SIGTERM or SIGINT), closes the window, then runs
// the shut-down callback. Returns an error when the shell cannot run.
Error runDesktopShell(const ShellOptions& options);

}  // namespace brimal::shell
