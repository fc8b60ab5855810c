// quillon-server: the local server the desktop program runs as a child process.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/log.h"
#include "config/config.h"
#include "httpapi/server.h"
#include "liveloop/event.h"
#include "startup.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  base::log_line(line);
  std::exit(1);
}

}  // namespace

int main() {
  // A peer that hangs up must never kill the server through SIGPIPE; writes report the error.
  std::signal(SIGPIPE, SIG_IGN);

  auto token = quillon::newToken();
  if (!token) fatal(fmt::format("token: {}", token.error()));

  quillon::exitWithParent();

  auto cfg = config::Open(quillon::configPath());
  if (!cfg) fatal(fmt::format("config: {}", cfg.error()));

  // The signed-in account's folder; the guest's until the account session is wired in.
  const std::string dbPath = quillon::accountDBPath("");
  (void)dbPath;

  // The live event channel; the live loop publishes on it once it exists.
  auto events = std::make_shared<liveloop::EventChan>(liveloop::kEventBuffer);

  auto srv = httpapi::New(*token, *cfg, events);

  auto ln = httpapi::listen("127.0.0.1", 0);
  if (!ln) fatal(fmt::format("listen: {}", ln.error()));
  const int port = ln->port();

  quillon::writeHandshake(STDOUT_FILENO, quillon::handshake{port, *token});
  base::logf("quillon sidecar listening on 127.0.0.1:{}", port);

  base::Error err = httpapi::serve(*ln, srv->Handler());
  fatal(fmt::format("serve: {}", err));
}
