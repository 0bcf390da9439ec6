#include "base/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace tarvix::base {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read_end.Reset(p[0]);
      write_end.Reset(p[1]);
    }
  }
};

TEST(UniqueFd, ClosesOnceItsOwnerLetsGo) {
  Pipe p;
  ASSERT_TRUE(p.read_end && p.write_end);
  const int r = p.read_end.Get();
  const int w = p.write_end.Get();
  {
    UniqueFd moved(std::move(p.read_end));
    EXPECT_FALSE(p.read_end);
    EXPECT_EQ(p.read_end.Get(), -1);
    UniqueFd target;
    target = std::move(moved);
    target = std::move(target);  // a self-move keeps the descriptor
    EXPECT_EQ(target.Get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  int raw = p.write_end.Release();
  EXPECT_EQ(raw, w);
  EXPECT_FALSE(p.write_end);
  EXPECT_TRUE(IsOpen(w));  // released: the caller closes it
  UniqueFd adopted(raw);
  adopted.Reset(raw);  // the same descriptor again is not closed
  EXPECT_TRUE(IsOpen(w));
  adopted.Reset();
  EXPECT_FALSE(IsOpen(w));
  EXPECT_FALSE(UniqueFd(-5));
}

// Large enough for many short writes through a pipe's 64 KiB buffer.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(WriteAllReadAll, CarryAWholeBufferThroughAPipe) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Pipe p;
    const std::string data = Pattern(size);
    Error written;
    std::thread writer([&] {
      written = WriteAll(p.write_end.Get(), data);
      p.write_end.Reset();
    });
    auto got = ReadAll(p.read_end.Get());
    writer.join();
    EXPECT_FALSE(written) << written.Text();
    EXPECT_TRUE(got && *got == data) << (got ? std::to_string(got->size()) + " bytes" : got.error().Text());
  }
}

Error ErrorOf(const Result<std::string>& r) {
  return r ? Error() : r.error();
}

TEST(WriteAllReadAll, FailuresNameTheCallAndTheErrno) {
  testing::TempDir dir;
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const std::string file = dir / "settings";
  testing::WriteFile(file, "kept", 0600);
  UniqueFd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd write_only(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(read_only && write_only);

  struct Case {
    const char* what;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no space", WriteAll(full.Get(), "x", "/dev/full"), "write /dev/full: no space left on device"},
      {"without a name", WriteAll(full.Get(), "x"), "write: no space left on device"},
      {"write to a read-only fd", WriteAll(read_only.Get(), "x", file),
       "write " + file + ": bad file descriptor"},
      {"read from a write-only fd", ErrorOf(ReadAll(write_only.Get(), file)),
       "read " + file + ": bad file descriptor"},
      {"closed", ErrorOf(ReadAll(-1)), "read: bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.Text(), c.want);
  }
  auto kept = ReadAll(read_only.Get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "kept");
}

void Ignore(int) {}

// A signal that interrupts a blocked read or write (no SA_RESTART) must not end the transfer.
TEST(WriteAllReadAll, ASignalMidTransferIsRetried) {
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = Ignore;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);

  for (bool block_writer : {true, false}) {
    SCOPED_TRACE(block_writer ? "writer blocked on a full pipe" : "reader blocked on an empty pipe");
    // Whichever side is not blocked never waits on the other: a writer that gives up closes its
    // end, and the late writer's bytes fit in the pipe, so a fault fails rather than hangs.
    const std::string data = Pattern(block_writer ? 1 << 20 : 4096);
    Pipe p;
    Error written;
    Result<std::string> got;
    std::thread blocked([&] {
      if (block_writer) {
        written = WriteAll(p.write_end.Get(), data);
        p.write_end.Reset();
      } else {
        got = ReadAll(p.read_end.Get());
      }
    });
    // Generous: the thread only has to reach its blocking call; a signal that comes earlier
    // does no harm, it merely tests less.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(blocked.native_handle(), SIGUSR1);
    }
    if (block_writer) {
      got = ReadAll(p.read_end.Get());
    } else {
      written = WriteAll(p.write_end.Get(), data);
      p.write_end.Reset();
    }
    blocked.join();
    EXPECT_FALSE(written) << written.Text();
    EXPECT_TRUE(got && *got == data) << (got ? std::to_string(got->size()) + " bytes" : got.error().Text());
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace tarvix::base
