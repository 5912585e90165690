// Runs a program against its own nkm-crate-server on an ephemeral port:
// NKM_SERVER_PORT tells the program where. Exits with the program's status.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server_process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  nkm::test::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 2;
  }
  server.ExportPort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) < 0) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
