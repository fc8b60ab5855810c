#include "audio/priority.h"

#include <cerrno>
#include <cstring>

#if defined(__APPLE__)
#include <pthread.h>
#include <pthread/qos.h>
#elif defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace audio {

base::Error raiseStagingPriority() {
#if defined(__APPLE__)
  // Work the user is waiting for: scheduled ahead of the default and background classes.
  if (const int rc = pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); rc != 0) {
    return base::errorf("pthread_set_qos_class_self_np: {}", std::strerror(rc));
  }
  return {};
#elif defined(__linux__)
  // The nice value of one thread: setpriority with the thread's own id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return base::errorf("getpriority: {}", std::strerror(errno));
  if (now <= kStagingNice) return {};
  // Allowed to root, to CAP_SYS_NICE and within RLIMIT_NICE; refused otherwise.
  if (::setpriority(PRIO_PROCESS, tid, kStagingNice) == 0) return {};
  return base::errorf("setpriority({}): {}", kStagingNice, std::strerror(errno));
#else
  return base::Error::make("no way to raise a thread's priority on this platform");
#endif
}

}  // namespace audio
