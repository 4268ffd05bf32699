// The executable `brimal`: reads the command line and runs one of the three
// launch modes (console, station preview, preview wall) in one window.
#include <string>
#include <vector>

#include "app/desktop.h"
#include "shell/desktop_shell.h"

int main(int argc, char** argv) {
  brimal::app::runExecutable(std::vector<std::string>(argv + 1, argv + argc), brimal::shell::runDesktopShell);
}
