// brimal-spawn-probe OUTFILE [ARG...]: a tiny child for the process launcher
// tests. Writes its pid, its session and process group, its arguments,
// whether each standard stream is the null device, and every other open
// descriptor, one per line, to OUTFILE
// (through a temporary file, so a reader never sees half of it).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  // Looked at before anything here opens a descriptor.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) fds += "fd " + std::to_string(fd) + "\n";
    }
    ::closedir(d);
  }
  struct stat null {};
  ::stat("/dev/null", &null);
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  text += "session " + std::to_string(::getsid(0)) + " group " + std::to_string(::getpgrp()) + "\n";
  for (int i = 2; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    const bool isNull = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
    text += "std" + std::to_string(fd) + (isNull ? " null\n" : " other\n");
  }
  text += fds;
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
