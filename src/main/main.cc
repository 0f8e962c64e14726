// zelto-native: the desktop application's sign-in helper. Commands arrive
// as JSON lines on standard input; replies and events leave as JSON lines
// on standard output.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "http/server.h"
#include "main/command_loop.h"
#include "main/emit.h"
#include "oauth/sign_in.h"

int main() {
  // A reader of standard output that goes away must not end the process:
  // writes then fail with EPIPE, which the writer ignores.
  std::signal(SIGPIPE, SIG_IGN);
  // A flood of connections then meets the listeners' own caps, which make
  // room for the browser, before the system's limit, which would not.
  zelto::http::raise_descriptor_limit();
  const zelto::Result<zelto::Done> ended =
      zelto::run_command_loop(STDIN_FILENO, zelto::start_desktop_oauth);
  if (!ended.ok()) {
    zelto::write_fully(STDERR_FILENO, ended.error() + "\n");
    zelto::exit_process(EXIT_FAILURE);
  }
  // Listener threads may still be serving: end the process without running
  // static destructors under them. Every line was written unbuffered.
  zelto::exit_process(EXIT_SUCCESS);
}
