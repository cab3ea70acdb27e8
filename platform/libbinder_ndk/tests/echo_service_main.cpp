// binder_echo_service NAME: registers an echo service under NAME with the
// service-manager daemon and serves it until killed. Each call's
// descriptors are also reported on standard output, so a shell can see
// that they arrived readable.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <korvane/binder_ndk.h>

#include "echo_service.h"

using namespace korvane::binder::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: binder_echo_service NAME\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  static EchoState state;
  KIBinder* service = KIBinder_new(EchoClass(), &state);
  binder_status_t status = KServiceManager_addService(service, argv[1]);
  if (status != STATUS_OK) {
    fprintf(stderr, "binder_echo_service: cannot register %s: %d\n", argv[1], status);
    return 1;
  }
  fprintf(stdout, "binder_echo_service: serving %s\n", argv[1]);
  fflush(stdout);
  for (;;) pause();
}
