#include "internal/mcp/line_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/mcp/server.hpp"

namespace quinda::mcp {
namespace {

// Hands out one scripted piece per read, then the end of input; counts reads.
class scriptedReader final : public Reader {
 public:
  explicit scriptedReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t i = reads++;
    if (i >= pieces_.size()) return size_t{0};
    const std::string& p = pieces_[i];
    EXPECT_LE(p.size(), n);
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  }
  std::atomic<size_t> reads{0};

 private:
  std::vector<std::string> pieces_;
};

// Waits until the reader has made at least `least` reads (a loaded machine
// may start its thread late), then until it has stopped reading: no read for
// a while, so a read past the bound would be counted.
void settle(scriptedReader& in, size_t least) {
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       in.reads < least && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t seen = in.reads;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (in.reads == seen) return;
    seen = in.reads;
  }
}

TEST(LineReader, StopsReadingAtEitherBoundUntilALineIsTaken) {
  struct Case {
    const char* name;
    LineBounds bounds;
    std::string line;  // sent 40 times, one a read
    size_t held;       // lines held when the reader stops
  } cases[] = {
      {"lines", {.maxLineBytes = 1024, .maxHeldBytes = 1 << 20, .maxHeldLines = 4}, "l\n", 4},
      {"bytes",
       {.maxLineBytes = 1024, .maxHeldBytes = 100, .maxHeldLines = 1000},
       std::string(29, 'b') + "\n",
       4},
      // A line longer than the bytes bound is still held, alone.
      {"long line",
       {.maxLineBytes = 1024, .maxHeldBytes = 100, .maxHeldLines = 1000},
       std::string(500, 'x') + "\n",
       1},
  };
  for (const Case& c : cases) {
    scriptedReader in(std::vector<std::string>(40, c.line));
    LineReader reader(in, c.bounds);
    std::thread t([&] { reader.Run(); });
    settle(in, c.held);
    EXPECT_EQ(reader.HeldLines(), c.held) << c.name;
    EXPECT_EQ(in.reads, c.held) << c.name;
    // Taking one line lets one more in.
    auto first = reader.Next(std::chrono::seconds(5));
    ASSERT_TRUE(first && first->kind == LineReader::Line::Text) << c.name;
    settle(in, c.held + 1);
    EXPECT_EQ(in.reads, c.held + 1) << c.name;
    // Every line arrives, in order, and then the end.
    size_t got = 1;
    for (;;) {
      auto line = reader.Next(std::chrono::seconds(5));
      ASSERT_TRUE(line) << c.name;
      if (line->kind == LineReader::Line::End) break;
      EXPECT_EQ(line->text + "\n", c.line) << c.name;
      ++got;
    }
    EXPECT_EQ(got, 40u) << c.name;
    EXPECT_EQ(reader.HeldBytes(), 0u) << c.name;
    t.join();
  }
}

TEST(LineReader, DropsALineOverTheCapAndReadsOn) {
  // The long line comes in pieces across reads; the last line has no line feed.
  scriptedReader in({"ok\n" + std::string(600, 'x'),
                     std::string(600, 'x') + "\nnext\n" + std::string(1000, 'y') + "\nlast"});
  LineReader reader(in, {.maxLineBytes = 1000, .maxHeldBytes = 1 << 20, .maxHeldLines = 100});
  std::thread t([&] { reader.Run(); });
  std::vector<std::string> got;
  for (;;) {
    auto line = reader.Next(std::chrono::seconds(5));
    ASSERT_TRUE(line);
    if (line->kind == LineReader::Line::End) break;
    got.push_back(line->kind == LineReader::Line::TooLong ? "<too long>" : line->text);
  }
  t.join();
  EXPECT_EQ(got,
            (std::vector<std::string>{"ok", "<too long>", "next", std::string(1000, 'y'), "last"}));
}

TEST(LineReader, StopEndsAReaderThatWaitsForRoom) {
  scriptedReader in(std::vector<std::string>(10, "l\n"));
  LineReader reader(in, {.maxLineBytes = 1024, .maxHeldBytes = 1 << 20, .maxHeldLines = 2});
  std::thread t([&] { reader.Run(); });
  settle(in, 2);
  reader.Stop();
  t.join();
  EXPECT_EQ(in.reads, 2u);
}

}  // namespace
}  // namespace quinda::mcp
