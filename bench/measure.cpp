// vorn_measure: runs one command and reports its wall time, CPU time and peak memory.
//
//   vorn_measure [-C DIR] [-i IN] [-o OUT] -- PROGRAM ARGS...
//
// The command runs in DIR (default: here) with stdin from IN and stdout to OUT (default: /dev/null
// for both); stderr is passed through. One line goes to our stdout:
//
//   wall_seconds user_seconds sys_seconds max_rss_kib exit_status
//
// exit_status is the child's exit code, or 128 + signal number when a signal ended it, or 127 when
// it could not be started. The peak memory is ru_maxrss of the child as wait4 reports it. The
// kernel folds the memory of the process image replaced by exec into that figure, which is why
// this is a small C++ program that forks itself rather than a step of the Python driver: a forked
// interpreter would add its own tens of MiB to every figure, whereas this process is about 1 MiB,
// below what even gzip uses. The clock is CLOCK_MONOTONIC, read just before fork and just after
// wait4, so the wall time covers start-up and exit of the command and nothing of the driver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }

[[noreturn]] void usage() {
  std::fputs("usage: vorn_measure [-C DIR] [-i IN] [-o OUT] -- PROGRAM ARGS...\n", stderr);
  std::exit(2);
}

// In the child: makes `path` (opened with `flags`) the descriptor `target`, or gives up.
void redirect(const char* path, int flags, int target) {
  const int fd = open(path, flags, 0644);
  if (fd < 0 || dup2(fd, target) < 0) {
    std::fprintf(stderr, "vorn_measure: %s: %s\n", path, std::strerror(errno));
    _exit(127);
  }
  if (fd != target) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  const char* in = "/dev/null";
  const char* out = "/dev/null";
  int k = 1;
  for (; k < argc; ++k) {
    const char* a = argv[k];
    if (std::strcmp(a, "--") == 0) {
      ++k;
      break;
    }
    if (k + 1 >= argc) usage();
    if (std::strcmp(a, "-C") == 0) {
      dir = argv[++k];
    } else if (std::strcmp(a, "-i") == 0) {
      in = argv[++k];
    } else if (std::strcmp(a, "-o") == 0) {
      out = argv[++k];
    } else {
      usage();
    }
  }
  if (k >= argc) usage();

  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("vorn_measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (dir != nullptr && chdir(dir) != 0) {
      std::fprintf(stderr, "vorn_measure: %s: %s\n", dir, std::strerror(errno));
      _exit(127);
    }
    redirect(in, O_RDONLY, STDIN_FILENO);
    redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    execvp(argv[k], argv + k);
    std::fprintf(stderr, "vorn_measure: %s: %s\n", argv[k], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("vorn_measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", seconds(end) - seconds(start), seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss, code);
  return 0;
}
