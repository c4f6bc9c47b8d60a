// The floor of a relaunch: a supervisor that does nothing but start its
// task again. It spawns the program of its first argument in the task role,
// waits for it and, whatever its end, spawns it again at once; it is linked
// statically, like the services it is set against, so that the time from a
// kill to the successor's main is the kernel's and the loader's alone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TASK_PROGRAM\n", argv[0]);
    return 2;
  }
  char role[] = "_pelorant=p_dtask";
  char* const taskEnvironment[] = {role, nullptr};
  char* const taskArguments[] = {argv[1], nullptr};
  for (;;) {
    pid_t task = 0;
    if (const int error =
            ::posix_spawn(&task, argv[1], nullptr, nullptr, taskArguments, taskEnvironment)) {
      std::fprintf(stderr, "cannot start %s: error %d\n", argv[1], error);
      return 1;
    }
    int status = 0;
    while (::waitpid(task, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
