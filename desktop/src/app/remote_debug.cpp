/*
 * Removes remote debugging requests from the engine's flags, its environment and the command line,
 * and may then open a port of the program's own choosing. One switch test serves both the flag
 * string and argv, so the two agree on what is dropped. The environment is cleared first and the
 * program's own address written last, so an inherited address does not survive, even when no port
 * is opened.
 */
#include "app/remote_debug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>

#include "core/log.h"

namespace quillon {

namespace {

constexpr char kEngineDebugEnv[] = "QTWEBENGINE_REMOTE_DEBUGGING";
constexpr char kEngineFlagsEnv[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kTestKnob[] = "QUILLON_TEST_REMOTE_DEBUG";

// A port on 127.0.0.1 that nothing listens on now, or 0.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The address was zeroed, so sin_port is 0 and the system picks a free port; getsockname then
  // reads back which one, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

bool is_remote_debugging_switch(std::string_view arg) {
  // The double dash is tested first: stripping one dash from "--remote-debugging-port" would leave
  // "-remote-debugging-port", which matches neither prefix.
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  return arg.starts_with("remote-debugging") || arg.starts_with("remote-allow-origins");
}

std::string without_remote_debugging(std::string_view flags) {
  std::string out;
  std::size_t i = 0;
  while (i < flags.size()) {
    while (i < flags.size() && flags[i] == ' ') ++i;
    const std::size_t end = std::min(flags.find(' ', i), flags.size());
    const std::string_view word = flags.substr(i, end - i);
    if (!word.empty() && !is_remote_debugging_switch(word)) {
      // The separator goes in only before a second or later kept word, so runs of spaces and
      // dropped switches leave no gaps.
      if (!out.empty()) out += ' ';
      out += word;
    }
    i = end;
  }
  return out;
}

int drop_remote_debugging_args(int argc, char** argv) {
  int n = argc > 0 ? 1 : 0;  // the program's name stays
  for (int i = 1; i < argc; ++i) {
    // n never exceeds i, so an argument is overwritten only after it has been examined.
    if (!is_remote_debugging_switch(argv[i])) argv[n++] = argv[i];
  }
  if (argc > 0) argv[n] = nullptr;
  return n;
}

int settle_remote_debugging(bool test_build) {
  qunsetenv(kEngineDebugEnv);
  if (qEnvironmentVariableIsSet(kEngineFlagsEnv)) {
    const QByteArray flags = qgetenv(kEngineFlagsEnv);
    qputenv(kEngineFlagsEnv, QByteArray::fromStdString(without_remote_debugging(flags.toStdString())));
  }
  // The knob must be exactly "1"; unset reads as empty and fails the comparison.
  if (!test_build || qgetenv(kTestKnob) != "1") return 0;
  const int port = free_loopback_port();
  if (port == 0) {
    log_line("[app] remote debugging for tests: no free port on 127.0.0.1");
    return 0;
  }
  qputenv(kEngineDebugEnv, QByteArray("127.0.0.1:") + QByteArray::number(port));
  logf("[app] remote debugging for tests on 127.0.0.1:{}", port);
  return port;
}

}  // namespace quillon
