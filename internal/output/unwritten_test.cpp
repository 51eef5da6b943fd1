#include "internal/output/unwritten.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

#include "internal/base/root_context.hpp"
#include "internal/clierr/error.hpp"
#include "internal/output/sink.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::output {
namespace {

// A pipe whose reader never reads: a write to it waits for room only until
// the context ends, then gives the context's error, marked as a result that
// was not written; what fitted was written. The write runs on a thread of
// its own with a bound: one that waits in the kernel for room, where no
// signal ends it, fails here in seconds, and the pipe is then drained so
// the test ends. A large write goes through a non-blocking description of
// the pipe's own, a small one in pieces after a poll; the pipe holds one
// page, so the small one too finds it full.
TEST(FdSink, AFullPipeIsWaitedForOnlyWhileTheContextRuns) {
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 10}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    Context ctx = Context::Background().WithCancel();
    SetRootContext(ctx);
    FdSink sink(fds[1]);
    std::thread interrupt([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.Cancel();
    });
    std::promise<Result<std::size_t>> done;
    std::future<Result<std::size_t>> result = done.get_future();
    std::thread writer([&] { done.set_value(sink.Write(std::string(size, 'x'))); });
    if (result.wait_for(testsupport::Scaled(std::chrono::seconds(3))) !=
        std::future_status::ready) {
      ADD_FAILURE() << "the write waited inside the kernel for room in a pipe nobody reads; it "
                       "must wait only while the context runs";
      // Not an assertion: the threads must be joined whatever happens here.
      EXPECT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      char drain[65536];
      while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        (void)::read(fds[0], drain, sizeof drain);
      }
    }
    writer.join();
    interrupt.join();
    SetRootContext(Context::Background());
    auto written = result.get();
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Is(Canceled()));
    EXPECT_TRUE(IsResultNotWritten(written.error()));
    EXPECT_EQ(clierr::Find(written.error()), nullptr);
    // The descriptor is shared with whoever started the program: it stays
    // blocking, whatever description the write used.
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Every byte of a write arrives as given, in order, however the descriptor
// takes it: a pipe with a slow reader (large writes in what fits, small
// ones in pieces), a regular file, the null device. The pipe's descriptor
// is left blocking.
TEST(FdSink, EveryByteArrivesWhateverTheDescriptorTakes) {
  for (const std::size_t size : {std::size_t{5}, std::size_t{64} << 10, (std::size_t{64} << 10) + 1,
                                 (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string read;
    std::thread reader([&] {
      char chunk[1000];  // less than a page at a time, with pauses: the pipe fills
      for (int k = 0;; ++k) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        read.append(chunk, static_cast<std::size_t>(n));
        if (k % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto written = FdSink(fds[1]).Write(bytes);
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(*written, size);
    EXPECT_TRUE(read == bytes) << "the pipe got " << read.size() << " bytes";

    char path[] = "/tmp/quinda-fdsink-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    auto toFile = FdSink(file).Write(bytes);
    ASSERT_TRUE(toFile);
    EXPECT_EQ(*toFile, size);
    std::string back(size, '\0');
    EXPECT_EQ(::pread(file, back.data(), size, 0), static_cast<ssize_t>(size));
    EXPECT_TRUE(back == bytes);
    ::close(file);

    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    auto toNull = FdSink(null).Write(bytes);
    ::close(null);
    ASSERT_TRUE(toNull);
    EXPECT_EQ(*toNull, size);
  }
}

// A write the device refuses is a record of its own that names the stream
// and the system's reason, never an internal error.
TEST(FdSink, AFailedWriteNamesTheStreamAndTheReason) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto written = FdSink(full).Write("{}\n");
  ::close(full);
  ASSERT_FALSE(written);
  const clierr::Error* rec = clierr::Find(written.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "output_write_failed");
  EXPECT_EQ(rec->ExitCode, 2);
  EXPECT_EQ(rec->Message,
            "Could not write to descriptor " + std::to_string(full) + ": no space left on device");
  EXPECT_TRUE(IsResultNotWritten(written.error()));

  struct Case {
    int fd, err;
    const char* message;
  };
  for (const Case& c : {
           Case{1, ENOSPC,
                "Could not write the result to standard output: no space left on device"},
           Case{1, EIO, "Could not write the result to standard output: input/output error"},
           Case{2, EPIPE, "Could not write to standard error: broken pipe"},
       }) {
    EXPECT_EQ(WriteFailed(c.fd, c.err)->Message, c.message);
  }
}

// What was saved before the result could not be written is said with the
// failure; an interrupt gets a record that says it; other errors pass.
TEST(SavedButNotShown, TellsWhatWasSavedWhenTheResultWasNotWritten) {
  const std::string saved = "The default login was saved: it is work.";
  Error full = clierr::ToError(WriteFailed(1, ENOSPC));
  Error told = SavedButNotShown(full, saved);
  const clierr::Error* rec = clierr::Find(told);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "output_write_failed");
  EXPECT_EQ(rec->Message,
            "Could not write the result to standard output: no space left on device. " + saved);

  Error interrupted = SavedButNotShown(ResultNotWritten(Canceled()), saved);
  rec = clierr::Find(interrupted);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "request_interrupted");
  EXPECT_EQ(clierr::Exit(interrupted), 130);
  EXPECT_EQ(rec->Message, "the command was interrupted. " + saved);

  Error other = Error::Msg("config changed");
  EXPECT_EQ(SavedButNotShown(other, saved).Node(), other.Node());
}

// Only a write to standard output that found its reader gone is one to end
// quietly on, and not once the record tells what was saved.
TEST(ReaderGone, IsABrokenPipeOnStandardOutputWithNothingSavedToTell) {
  struct Case {
    int fd, err;
    bool gone;
  };
  for (const Case& c : {Case{1, EPIPE, true}, Case{1, ENOSPC, false}, Case{2, EPIPE, false},
                        Case{5, EPIPE, false}}) {
    SCOPED_TRACE(std::to_string(c.fd) + " " + std::to_string(c.err));
    Error err = clierr::ToError(WriteFailed(c.fd, c.err));
    EXPECT_EQ(ReaderGone(err), c.gone);
    EXPECT_TRUE(IsResultNotWritten(err));
  }
  Error told = SavedButNotShown(clierr::ToError(WriteFailed(1, EPIPE)), "The settings were saved.");
  EXPECT_FALSE(ReaderGone(told));
  EXPECT_TRUE(IsResultNotWritten(told));
  EXPECT_EQ(clierr::Find(told)->Message,
            "Could not write the result to standard output: broken pipe. The settings were saved.");
  EXPECT_FALSE(ReaderGone(ResultNotWritten(Canceled())));
}

}  // namespace
}  // namespace quinda::output
