/* A preloaded library (LD_PRELOAD, Linux) that makes the program's accept()
 * fail as the tests ask, to show what the listener does with each failure
 * the system may report. Test code only; it writes nothing but its count.
 *
 * ZELTO_ACCEPT_FAULT, read at the first accept, one of:
 *   "take ERRNO COUNT"  the next COUNT accepts that find a connection take
 *                       it, reset it and fail with ERRNO: a connection lost
 *                       before it was taken, as xnu's refusal of
 *                       SO_NOSIGPIPE on a reset connection reaches Asio;
 *   "keep ERRNO MS"     while a connection waits, every accept for MS
 *                       milliseconds from the first fails with ERRNO and
 *                       leaves it waiting: a failure that lasts, such as a
 *                       lack of buffers;
 *   "shut"              the first accept that finds a connection shuts the
 *                       listening socket down first, so that the socket no
 *                       longer listens and accept fails with EINVAL.
 * ZELTO_ACCEPT_FAULT_COUNT, a file: after each failure made here it holds
 * the number made so far, in decimal.
 *
 * Written in C and built without the sanitizers' flags: it sits in front
 * of the program's own runtime and is loaded before it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum mode { PASS, TAKE, KEEP, SHUT };

static pthread_once_t once = PTHREAD_ONCE_INIT;
static enum mode mode = PASS;
static int fault_errno = 0;
static atomic_long left = 0;      /* TAKE: failures still to make */
static long keep_ms = 0;          /* KEEP: how long failures last */
static atomic_long first_ms = -1; /* KEEP: when the first failure came */
static atomic_long made = 0;
static atomic_int shut_done = 0;
static int (*real_accept)(int, struct sockaddr*, socklen_t*) = NULL;
static int (*real_accept4)(int, struct sockaddr*, socklen_t*, int) = NULL;

static void read_plan(void) {
  real_accept = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  real_accept4 = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  const char* plan = getenv("ZELTO_ACCEPT_FAULT");
  if (plan == NULL) return;
  char word[8] = {0};
  long number = 0;
  int error = 0;
  if (sscanf(plan, "%7s %d %ld", word, &error, &number) == 3 && strcmp(word, "take") == 0) {
    mode = TAKE;
    fault_errno = error;
    atomic_store(&left, number);
  } else if (sscanf(plan, "%7s %d %ld", word, &error, &number) == 3 && strcmp(word, "keep") == 0) {
    mode = KEEP;
    fault_errno = error;
    keep_ms = number;
  } else if (strcmp(plan, "shut") == 0) {
    mode = SHUT;
  }
}

static long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void count_failure(void) {
  const long count = atomic_fetch_add(&made, 1) + 1;
  const char* path = getenv("ZELTO_ACCEPT_FAULT_COUNT");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  const int length = snprintf(text, sizeof text, "%ld\n", count);
  if (length > 0 && write(fd, text, (size_t)length) < 0) {
    /* The test then reads no count and says so. */
  }
  close(fd);
}

static int waiting(int fd) {
  struct pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

/* -1 with errno set when a failure is made here; otherwise -2: accept as
 * the system would. */
static int fault_before(int fd) {
  pthread_once(&once, read_plan);
  if (mode == KEEP && waiting(fd)) {
    long first = atomic_load(&first_ms);
    if (first < 0) {
      long unset = -1;
      first = now_ms();
      if (!atomic_compare_exchange_strong(&first_ms, &unset, first)) first = unset;
    }
    if (now_ms() - first < keep_ms) {
      count_failure();
      errno = fault_errno;
      return -1;
    }
  }
  if (mode == SHUT && waiting(fd) && atomic_exchange(&shut_done, 1) == 0) {
    shutdown(fd, SHUT_RDWR);
    count_failure();
  }
  return -2;
}

static int fault_after(int accepted) {
  if (mode != TAKE || accepted < 0) return accepted;
  long count = atomic_load(&left);
  while (count > 0 && !atomic_compare_exchange_weak(&left, &count, count - 1)) {
  }
  if (count <= 0) return accepted;
  /* A reset rather than an orderly close, as a peer that gave up. */
  const struct linger reset = {1, 0};
  setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(accepted);
  count_failure();
  errno = fault_errno;
  return -1;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
  const int fault = fault_before(fd);
  if (fault != -2) return fault;
  return fault_after(real_accept(fd, address, length));
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  const int fault = fault_before(fd);
  if (fault != -2) return fault;
  return fault_after(real_accept4(fd, address, length, flags));
}
