// Linked into every program of the ThreadSanitizer build only (QUOX_TSAN).
//
// libstdc++ takes std::timed_mutex with pthread_mutex_clocklock (steady clock),
// which clang 14's ThreadSanitizer runtime does not intercept: it never sees the
// lock taken, reports each release as "unlock of an unlocked mutex" and cannot
// check lock order on that mutex. This definition takes precedence over the C
// library's and waits with pthread_mutex_timedlock instead, which the runtime
// does intercept; the steady deadline becomes a wall-clock one of the same
// remaining length. A wall clock set during the wait stretches or shortens it,
// which a test build can live with.
#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr long NANOS = 1'000'000'000L;

timespec wall_deadline(clockid_t clock, const timespec& deadline) {
  timespec now_clock{}, now_wall{};
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_wall);
  long long left = (static_cast<long long>(deadline.tv_sec) - now_clock.tv_sec) * NANOS +
                   (deadline.tv_nsec - now_clock.tv_nsec);
  if (left < 0) left = 0;
  long long at = static_cast<long long>(now_wall.tv_sec) * NANOS + now_wall.tv_nsec + left;
  timespec out{};
  out.tv_sec = static_cast<time_t>(at / NANOS);
  out.tv_nsec = static_cast<long>(at % NANOS);
  return out;
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept {
  if (deadline->tv_nsec < 0 || deadline->tv_nsec >= NANOS) return EINVAL;
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  const timespec wall = wall_deadline(clock, *deadline);
  return pthread_mutex_timedlock(mutex, &wall);
}
