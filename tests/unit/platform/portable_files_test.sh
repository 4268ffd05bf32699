#!/usr/bin/env bash
# Portable source files include neither an operating system's header nor a
# platform file's header: platform code lives in files named for their
# platform (*_posix, *_linux, *_epoll, *_macos, *_windows).
#
#   portable_files_test.sh SRC_DIR FOLDER...
set -euo pipefail
src=$1
shift
platform_file='_(posix|linux|epoll|macos|windows)\.(h|cpp|mm)$'
system_header='^\s*#\s*include\s*<(unistd|fcntl|termios|poll|signal|pthread|dirent|netdb|dlfcn|spawn)\.h>'
system_folder='^\s*#\s*include\s*<(sys|linux|asm|netinet|arpa|net|mach|IOKit|CoreFoundation)/'
platform_header='^\s*#\s*include\s*"[^"]*_(posix|linux|epoll|macos|windows)\.h"'
status=0
for folder in "$@"; do
  [ -d "$src/$folder" ] || { echo "no folder $src/$folder"; exit 1; }
  while IFS= read -r -d '' file; do
    [[ $(basename "$file") =~ $platform_file ]] && continue
    if grep -nE "$system_header|$system_folder|$platform_header" "$file"; then
      echo "^ in $file: a portable file includes platform code"
      status=1
    fi
  done < <(find "$src/$folder" \( -name '*.h' -o -name '*.cpp' \) -print0)
done
exit $status
