#include "http/accept_errors.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_client.h"

namespace zelto::http {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  int number;
  bool listening;
  AcceptFailure expected;
};

// Only a listening socket that is gone ends the listener; the failures of
// the one connection are retried at once; the rest wait first.
TEST(AcceptErrors, EachFailureIsClassified) {
  const std::vector<Case> cases = {
    {"EBADF", EBADF, true, AcceptFailure::LISTENER_GONE},
    {"ENOTSOCK", ENOTSOCK, true, AcceptFailure::LISTENER_GONE},
    {"EINVAL, not listening", EINVAL, false, AcceptFailure::LISTENER_GONE},
    {"EINVAL, listening (Darwin: SO_NOSIGPIPE on a reset connection)", EINVAL,
     true, AcceptFailure::RETRY_NOW},
    {"EMFILE", EMFILE, true, AcceptFailure::OUT_OF_DESCRIPTORS},
    {"ENFILE", ENFILE, true, AcceptFailure::OUT_OF_DESCRIPTORS},
    {"ECONNABORTED", ECONNABORTED, true, AcceptFailure::RETRY_NOW},
    {"EPROTO", EPROTO, true, AcceptFailure::RETRY_NOW},
    {"ENOPROTOOPT", ENOPROTOOPT, true, AcceptFailure::RETRY_NOW},
    {"ENETDOWN", ENETDOWN, true, AcceptFailure::RETRY_NOW},
    {"ENETUNREACH", ENETUNREACH, true, AcceptFailure::RETRY_NOW},
    {"EHOSTDOWN", EHOSTDOWN, true, AcceptFailure::RETRY_NOW},
    {"EHOSTUNREACH", EHOSTUNREACH, true, AcceptFailure::RETRY_NOW},
    {"EOPNOTSUPP", EOPNOTSUPP, true, AcceptFailure::RETRY_NOW},
    {"ECONNRESET", ECONNRESET, true, AcceptFailure::RETRY_NOW},
    {"ETIMEDOUT", ETIMEDOUT, true, AcceptFailure::RETRY_NOW},
    {"EPERM", EPERM, true, AcceptFailure::RETRY_NOW},
    {"EINTR", EINTR, true, AcceptFailure::RETRY_NOW},
    {"EAGAIN", EAGAIN, true, AcceptFailure::RETRY_NOW},
#if defined(ENONET)
    {"ENONET", ENONET, true, AcceptFailure::RETRY_NOW},
#endif
    {"ENOBUFS", ENOBUFS, true, AcceptFailure::TRANSIENT},
    {"ENOMEM", ENOMEM, true, AcceptFailure::TRANSIENT},
    {"EFAULT", EFAULT, true, AcceptFailure::TRANSIENT},
    {"no number", 0, true, AcceptFailure::TRANSIENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_accept_error(c.number, c.listening), c.expected);
    // Whether the socket listens matters for EINVAL alone.
    EXPECT_EQ(needs_listening_check(c.number), c.number == EINVAL);
    if (c.number != EINVAL) {
      EXPECT_EQ(classify_accept_error(c.number, !c.listening), c.expected);
    }
  }
}

TEST(AcceptErrors, BackoffDoublesUpToItsMost) {
  const std::vector<milliseconds> expected = {
      milliseconds(5),  milliseconds(10),  milliseconds(20), milliseconds(40),
      milliseconds(80), milliseconds(100), milliseconds(100)};
  for (unsigned i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(accept_backoff(i + 1, milliseconds(5)), expected[i]);
  }
  EXPECT_EQ(accept_backoff(1'000'000, milliseconds(5)), ACCEPT_BACKOFF_MOST);
  // A first pause longer than the most stays as it is.
  EXPECT_EQ(accept_backoff(3, milliseconds(250)), milliseconds(250));
}

TEST(AcceptErrors, StillListeningAsksTheSocket) {
  const int fd = loopback::bind_loopback(AF_INET, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(still_listening(fd)) << "bound, not yet listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(still_listening(fd));
#if defined(__linux__)
  // Linux stops a listening socket that is shut down; its accept then
  // fails with EINVAL.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_FALSE(still_listening(fd));
#endif
  ::close(fd);
  EXPECT_FALSE(still_listening(fd)) << "closed";
}

}  // namespace
}  // namespace zelto::http
