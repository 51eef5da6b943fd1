/*
 * Runs the prompts against in-memory streams, a real pipe and a pseudo-terminal, both directly and
 * through the App methods. Most tests are tables: each case feeds typed bytes and compares the
 * answer or the failure, where an empty Failure means success. On the pseudo-terminal the prompt
 * runs in a second thread while the test thread types into the master side and drains what is
 * shown. Several tests also check how many bytes were consumed, since input after an answer must
 * stay available to the next reader.
 */
#include "internal/app/shell/prompts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/app/app_testing.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// Expected alike for Ctrl-C, for Ctrl-D on an empty line and for input that ends before the answer
// does.
const Failure kCanceled{"prompt_canceled", "setup canceled; nothing was saved", 130};
// The limit differs by source: a stream fails at 4096 bytes without a line feed, a terminal line
// at its 4097th character.
const Failure kTooLong{"invalid_input", "input: answer is too long", 2};
// Covers numbers outside the list, text that is no whole number, and a default that names no
// choice.
const Failure kNotAChoice{"invalid_choice", "choice: choose one of the listed numbers", 2};

// Drops the value type so that any Result can be compared with a Failure. Success gives an empty
// Failure, which equals the {} in the tables.
template <class T>
Failure FailureOfResult(const Result<T>& r) {
  if (r) return {};
  return FailureOf(Status(Fail(r.error())));
}

// --- answers read byte by byte (pipes and other streams) -----------------------

TEST(PromptLine, ByteByByteTable) {
  struct Case {
    std::string input;
    std::string def;
    // Trimming comes before the default is applied: three spaces become "bob" when trimmed but
    // stay three spaces when not.
    bool trim;
    std::string want;  // when no failure
    Failure fail;
  };
  // Only the line feed ends an answer, so an untrimmed "a\r\n" keeps its carriage return. The line
  // feed counts towards the 4096 bytes read, which is why 4095 characters plus a line feed pass
  // and 4096 characters fail.
  const Case cases[] = {
      {"alice\n", "", true, "alice", {}},
      {"  alice  \n", "", true, "alice", {}},
      {"  alice  \n", "", false, "  alice  ", {}},
      {"a\r\n", "", false, "a\r", {}},
      {"a\r\n", "", true, "a", {}},
      {"\n", "bob", true, "bob", {}},
      {"   \n", "bob", true, "bob", {}},
      {"   \n", "bob", false, "   ", {}},
      {"ali", "", true, "", kCanceled},  // end of input mid-answer drops it
      {"", "x", true, "", kCanceled},
      {"ab\x03\n", "", true, "", kCanceled},
      {"\x04", "", true, "", kCanceled},
      {std::string(4095, 'x') + "\n", "", false, std::string(4095, 'x'), {}},
      {std::string(4096, 'x') + "\n", "", false, "", kTooLong},
  };
  for (const Case& c : cases) {
    StringInput in(c.input);
    output::StringSink out;
    auto got = readPromptLine(in, out, "Name", c.def, c.trim);
    EXPECT_EQ(FailureOfResult(got), c.fail) << c.input.substr(0, 20);
    // The value is compared only on success; an unexpected failure has already been reported by
    // the check above.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.input.substr(0, 20);
    }
  }
}

TEST(PromptLine, PromptShapeAndNothingReadBeyondTheAnswer) {
  // The answer is "yes" and its line feed, 4 bytes. Reading ahead would swallow "rest", which
  // belongs to whoever reads next.
  StringInput in("yes\nrest");
  output::StringSink out;
  auto got = readPromptLine(in, out, "Keep", "a\x1b[31mb", true);
  ASSERT_TRUE(got);
  // The default is shown in brackets after sanitizing, so an escape sequence in it cannot reach
  // the terminal.
  EXPECT_EQ(out.str(), "Keep [" + security::SanitizeTerminal("a\x1b[31mb") + "]: ");
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(in.Consumed(), 4u);

  output::StringSink bare;
  StringInput none("x\n");
  ASSERT_TRUE(readPromptLine(none, bare, "Name", "", true));
  // An empty default leaves the brackets out altogether.
  EXPECT_EQ(bare.str(), "Name: ");

  // 4096 bytes without a line feed: refused before reading further.
  StringInput flood(std::string(5000, 'y'));
  output::StringSink sink;
  EXPECT_EQ(FailureOfResult(readPromptLine(flood, sink, "Name", "", false)), kTooLong);
  EXPECT_EQ(flood.Consumed(), 4096u);
}

TEST(PromptLine, RealPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The 9 bytes are " y \n", which the prompt takes, and the 5 of "next\n", which must remain in
  // the pipe.
  ASSERT_EQ(::write(p[1], " y \nnext\n", 9), 9);
  ::close(p[1]);
  // FdInput does not own the descriptor by default, so the test can go on reading from it and
  // closes it itself.
  FdInput in(p[0]);
  EXPECT_FALSE(isTerminalReader(in));
  output::StringSink out;
  auto got = readPromptLine(in, out, "Confirm", "N", true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "y");
  char rest[8] = {};
  EXPECT_EQ(::read(p[0], rest, sizeof rest), 5);  // "next\n" is still there
  ::close(p[0]);
}

// --- a pseudo-terminal -----------------------------------------------------------

class PtyPrompt : public ::testing::Test {
 protected:
  // The width is fixed at 80 columns because the scrolling test depends on it. The master side is
  // made non-blocking so that typing into a full terminal buffer returns instead of hanging the
  // test.
  void SetUp() override {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Taken before any prompt runs; Restored compares against this state.
    before_ = Attrs();
    in_ = std::make_shared<FdInput>(slave_);
    out_ = std::make_shared<output::FdSink>(slave_);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  termios Attrs() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  // Compares the local, input and output flags only; control characters and speeds are not looked
  // at.
  bool Restored() const {
    termios now = Attrs();
    return now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag &&
           now.c_oflag == before_.c_oflag;
  }
  // Runs fn while a person types: the keys go in only once the terminal is
  // raw, as they would after the prompt appeared. What the terminal shows is
  // collected meanwhile, so a long echo never fills the terminal's buffer.
  void WhileTyping(const std::function<void()>& fn, const std::string& keys) {
    // Atomic because the runner thread sets it while the test thread polls it.
    std::atomic<bool> done{false};
    std::thread runner([&] {
      fn();
      done = true;
    });
    // Canonical mode being off is the sign that the prompt has entered raw mode. The wait gives up
    // after 2000 rounds of at least a millisecond and types anyway, so a prompt that never goes
    // raw does not hang here.
    for (int i = 0; i < 2000 && (Attrs().c_lflag & ICANON); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t sent = 0;
    // Ends when fn returns, even if some keys were never sent, as happens when a prompt fails
    // before reading them all.
    while (!done) {
      if (sent < keys.size()) {
        // Sends at most 256 bytes a round. A partial write advances by what was taken, and a
        // refused one leaves sent alone, so the same bytes are tried again after the output is
        // drained.
        ssize_t n = ::write(master_, keys.data() + sent, std::min<size_t>(256, keys.size() - sent));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      Collect(1);
    }
    // After the join, whatever fn stored through its captures can be read without a race.
    runner.join();
  }
  // Appends output until the terminal has been quiet for wait_ms; it does not clear what was
  // collected earlier.
  void Collect(int wait_ms) {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }
  // Hands over the collected output and empties the buffer, so the next case sees only its own.
  // The 20 ms wait picks up what arrived after the prompt returned.
  std::string Shown() {
    Collect(20);
    return std::exchange(shown_, std::string());
  }
  Result<std::string> Line(const std::string& keys, const std::string& def = "") {
    // Starts as a failure so that a prompt that never ran cannot pass for one that succeeded.
    Result<std::string> got = Fail("not run");
    WhileTyping([&] { got = readPromptLine(*in_, *out_, "Name", def, true); }, keys);
    return got;
  }

  int master_ = -1, slave_ = -1;
  // Touched by the test thread alone, so it needs no lock.
  std::string shown_;
  termios before_{};
  std::shared_ptr<FdInput> in_;
  std::shared_ptr<output::FdSink> out_;
};

TEST_F(PtyPrompt, EditsALineAndRestoresTheTerminal) {
  EXPECT_TRUE(isTerminalReader(*in_));
  EXPECT_TRUE(isTerminalWriter(*out_));
  struct Case {
    std::string keys;
    std::string want;
  };
  // In the less obvious cases the cursor position matters. "ab", left, "x", right, "y" goes from
  // "ab" to "axb" and then "axby". "abc" with two lefts puts the cursor after "a", and Ctrl-K
  // removes "bc". Ctrl-A moves to the start, so "a" typed after "bc" gives "abc".
  const Case cases[] = {
      {"hello\r", "hello"},
      {"hello\n", "hello"},
      {"abd\x7f"
       "c\r",
       "abc"},
      {"ac\x1b[Db\r", "abc"},
      {"bc\x01"
       "a\r",
       "abc"},
      {"abc\x01\x04\r", "bc"},  // Ctrl-D on a non-empty line deletes
      {"abc\x1b[D\x1b[D\x0b\r", "a"},
      {"abc\x15xy\r", "xy"},
      {"ab\x1b[Dx\x1b[Cy\r", "axby"},
      {"caf\xc3\xa9\x7f"
       "e\r",
       "cafe"},                    // one key deletes a whole character
      {"\x1b[A\x1b[Bok\r", "ok"},  // history keys do nothing
      {"\r", "dflt"},
  };
  for (const Case& c : cases) {
    auto got = Line(c.keys, "dflt");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.keys;
    EXPECT_TRUE(Restored()) << c.keys;
    std::string shown = Shown();
    // A search from position 0 that returns 0 means the output starts with the prompt. The line
    // must also be closed, so that later output begins on a fresh one.
    EXPECT_EQ(shown.rfind("Name [dflt]: ", 0), 0u) << shown;
    EXPECT_TRUE(shown.ends_with("\r\n")) << shown;
  }
}

TEST_F(PtyPrompt, CtrlCAndCtrlDCancelAndRestore) {
  // Text already typed does not survive a cancel. Ctrl-D cancels here because the line is empty;
  // on a line with text it deletes instead.
  for (const std::string keys : {"ab\x03", "\x03", "\x04"}) {
    auto got = Line(keys);
    EXPECT_EQ(FailureOfResult(got), kCanceled) << keys;
    EXPECT_TRUE(Restored());
    EXPECT_TRUE(Shown().ends_with("\r\n"));
  }
}

TEST_F(PtyPrompt, LongLinesScrollAndTheCapHolds) {
  // Exactly at the cap: the Enter key is not counted, unlike the line feed of a plain stream.
  auto ok = Line(std::string(4096, 'x') + "\r");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4096u);
  // What was echoed scrolls within the 80 columns: no run of the typed text
  // is wider than the room after the prompt.
  std::string shown = Shown();
  // Counts the longest unbroken run of "x" in the output. "Name: " takes 6 of the 80 columns,
  // which leaves at most 74 for text, so a run of 80 or more would mean the line had wrapped.
  size_t run = 0, widest = 0;
  for (char ch : shown) {
    run = ch == 'x' ? run + 1 : 0;
    widest = std::max(widest, run);
  }
  EXPECT_GT(widest, 60u);
  EXPECT_LT(widest, 80u);

  // One character over the cap fails, and the terminal must be restored on that path too.
  EXPECT_EQ(FailureOfResult(Line(std::string(4097, 'x') + "\r")), kTooLong);
  EXPECT_TRUE(Restored());
}

TEST_F(PtyPrompt, ChooseWithArrowKeysOnTheApp) {
  testing::TestApp t;
  t.app->In = in_;
  t.app->Err = out_;
  // Answers "xterm" for every variable, so the result does not depend on the TERM the tests run
  // under.
  t.app->environment = [](const std::string&) { return std::optional<std::string>("xterm"); };
  const std::vector<promptChoice> choices = {
      {"a", "Alpha", ""}, {"b", "Beta", "second"}, {"c", "Gamma", ""}};
  Result<std::string> got = Fail("not run");
  // With no default the first row is selected, and the up arrow wraps from it to the last, "c".
  WhileTyping([&] { got = t.app->choose("Pick one", choices, ""); }, "\x1b[A\r");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "c");
  EXPECT_TRUE(Restored());
  std::string shown = Shown();
  EXPECT_EQ(shown.rfind("Pick one\r\n\r\n  1. Alpha\r\n  2. Beta\r\n     second\r\n  3. Gamma\r\n"
                        "\r\nUse ↑/↓ or a number, then Enter. Ctrl-C cancels.\r\n",
                        0),
            0u)
      << shown;
  // The selection line is redrawn in place by a carriage return and an erase, and a line end
  // closes it after Enter.
  EXPECT_TRUE(shown.ends_with("\r\x1b[2K> Gamma\r\n")) << shown;

  // Ctrl-C must cancel even though a default is set; it must not fall back to "b".
  WhileTyping([&] { got = t.app->choose("Pick one", choices, "b"); }, "\x03");
  EXPECT_EQ(FailureOfResult(got), kCanceled);
  EXPECT_TRUE(Restored());

  // TERM=dumb: the number prompt, on the same terminal.
  t.app->environment = [](const std::string&) { return std::optional<std::string>("dumb"); };
  // Discards what the canceled prompt showed, so the search below sees only the number prompt.
  Shown();
  // The default "b" is shown by its position, 2, and Enter accepts it.
  WhileTyping([&] { got = t.app->choose("Pick one", choices, "b"); }, "\r");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "b");
  EXPECT_NE(Shown().find("Choose a number [2]: "), std::string::npos);
}

TEST_F(PtyPrompt, ConfirmOnATerminal) {
  struct Case {
    std::string keys;
    bool accepted;
  };
  // The space in "y " is trimmed before the comparison, while "yess" shows that a mere prefix
  // match is not enough.
  const Case cases[] = {{"y \r", true}, {"YES\r", true},   {"Yes\r", true}, {"\r", false},
                        {"n\r", false}, {"yess\r", false}, {"no\r", false}};
  testing::TestApp t;
  t.app->In = in_;
  t.app->Err = out_;
  for (const Case& c : cases) {
    Status s = Fail("not run");
    WhileTyping([&] { s = t.app->confirm("delete login work", false); }, c.keys);
    if (c.accepted) {
      EXPECT_TRUE(s) << c.keys;
    } else {
      EXPECT_EQ(FailureOf(s), (Failure{"confirmation_declined", "confirmation declined", 9}))
          << c.keys;
    }
    // The "(y/N)" is part of the question that confirm builds, and "[N]" is the default added by
    // the line prompt.
    EXPECT_EQ(Shown().rfind("Confirm delete login work? (y/N) [N]: ", 0), 0u);
  }
  Status s = Fail("not run");
  // Canceling keeps its own failure, so a caller can tell it from a plain no.
  WhileTyping([&] { s = t.app->confirm("merge", false); }, "\x03");
  EXPECT_EQ(FailureOf(s), kCanceled);
}

// --- choices -----------------------------------------------------------------------

const std::vector<promptChoice> kThree = {
    {"a", "Alpha", ""}, {"b", "Beta", ""}, {"c", "Gamma", ""}};

TEST(Choose, KeyDrivenTable) {
  struct Case {
    std::string keys;
    std::string def;
    bool required;
    std::string want;
    Failure fail;
  };
  // Movement wraps at both ends: three downs from "a" pass "b" and "c" and return to "a". A digit
  // only selects, so "39" picks the third row, ignores the 9 and waits for Enter. Unknown escape
  // sequences are ignored. When a choice is required nothing is selected at first: down then goes
  // to the first row and up to the last.
  const Case cases[] = {
      {"\r", "", false, "a", {}},
      {"\x1b[A\r", "", false, "c", {}},
      {"\x1bOA\r", "", false, "c", {}},
      {"\x1b[B\x1b[B\x1b[B\r", "", false, "a", {}},
      {"\x1b[B\r", "c", false, "a", {}},
      {"3\r", "", false, "c", {}},
      {"39\r", "", false, "c", {}},  // no ninth entry
      {"\x1bx\r", "", false, "a", {}},
      {"\x1b[C\r", "", false, "a", {}},
      {"\n", "b", false, "b", {}},
      {"\r\x1b[B\r", "", true, "a", {}},  // Enter with nothing selected does nothing
      {"\r\x1b[A\r", "", true, "c", {}},
      {"\x03", "", false, "", kCanceled},
      {"\x1b[B\x04", "", false, "", kCanceled},
      {"\x1b[B", "", false, "", kCanceled},  // the end of input
  };
  for (const Case& c : cases) {
    StringInput in(c.keys);
    output::StringSink out;
    // Asks for key mode directly, so arrow keys can be tested on a string without a terminal.
    auto got = chooseFromRequired(in, out, "Pick", kThree, c.def, true, c.required);
    EXPECT_EQ(FailureOfResult(got), c.fail) << c.keys;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.keys;
    }
    EXPECT_TRUE(out.str().ends_with("\r\n")) << c.keys;  // the selection line is closed
  }
  StringInput in("\r\x1b[B\r");
  output::StringSink out;
  ASSERT_TRUE(chooseFromRequired(in, out, "Where", kThree, "", true, true));
  // While nothing is selected, the selection line holds an instruction in place of a label.
  EXPECT_NE(out.str().find("\r\x1b[2K> Choose where this connection may work"), std::string::npos);
}

TEST(Choose, NumberPromptTable) {
  struct Case {
    std::string input;
    std::string def;
    bool required;
    std::string want;
    Failure fail;
  };
  // Numbers run from 1 to 3, and an empty answer takes the default or else the first choice. A bad
  // number fails at once: a second attempt would meet the end of input and give kCanceled instead.
  const Case cases[] = {
      {"\n", "", false, "a", {}},          {"\n", "c", false, "c", {}},
      {" 2 \n", "", false, "b", {}},       {"3\n", "", false, "c", {}},
      {"0\n", "", false, "", kNotAChoice}, {"-1\n", "", false, "", kNotAChoice},
      {"4\n", "", false, "", kNotAChoice}, {"1.5\n", "", false, "", kNotAChoice},
      {"x\n", "", false, "", kNotAChoice}, {"\n", "zz", true, "", kNotAChoice},
      {"", "", false, "", kCanceled},
  };
  for (const Case& c : cases) {
    StringInput in(c.input);
    output::StringSink out;
    auto got = chooseFromRequired(in, out, "Pick", kThree, c.def, false, c.required);
    EXPECT_EQ(FailureOfResult(got), c.fail) << c.input;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
  StringInput in("\n");
  output::StringSink out;
  // The title and the label both carry control bytes, and both must come out sanitized. The
  // description gets its own indented line, and the empty default is shown as 1.
  ASSERT_TRUE(chooseFromRequired(in, out, "Pick \x1b[2J", {{"v", "L\x07", "plain desc"}}, "", false,
                                 false));
  EXPECT_EQ(out.str(), security::SanitizeTerminal("Pick \x1b[2J") + "\n\n  1. " +
                           security::SanitizeTerminal("L\x07") +
                           "\n     plain desc\nChoose a number [1]: ");
}

TEST(Choose, NeedsATerminalInput) {
  testing::TestApp t;
  // The test app's input is no terminal unless a test replaces it, so choose fails before
  // prompting.
  EXPECT_EQ(
      FailureOfResult(t.app->choose("Pick", kThree, "")),
      (Failure{"interactive_required", "use explicit options when input is not a terminal", 2}));
}

// --- confirmation and setup results -----------------------------------------------

TEST(Confirm, WithoutATerminal) {
  testing::TestApp t;
  auto in = std::make_shared<StringInput>("y\n");
  t.app->In = in;
  EXPECT_TRUE(t.app->confirm("merge pull request 4", true));
  // With yes set, the waiting "y" must stay unread.
  EXPECT_EQ(in->Reads(), 0);
  EXPECT_EQ(FailureOf(t.app->confirm("merge pull request 4", false)),
            (Failure{"confirmation_required",
                     "merge pull request 4 requires --yes in noninteractive use", 9}));
  // Without yes, the refusal comes before any read or prompt: a piped "y" does not count as
  // consent, and the error stream stays empty.
  EXPECT_EQ(in->Reads(), 0);
  EXPECT_EQ(t.err->str(), "");
}

TEST(SetupResult, SentenceInTextAndEnvelopeOtherwise) {
  testing::TestApp text;
  auto root = text.app->Root();
  // As a command's run would find it: --output parsed, the pre-run hook done.
  text.app->OutputMode = "text";
  ASSERT_TRUE(root->PersistentPreRun()(*root->Child("version"), {}));
  // Control bytes are put in both the sentence and the warning, because the two are sanitized
  // separately and go to different streams.
  ASSERT_TRUE(text.app->setupResult("context.bind", json::Value::MakeObject(),
                                    "Bound \x1b[1mwork\x1b[0m.", model::Context{},
                                    {"mind\x07 it"}));
  EXPECT_EQ(text.out->str(), security::SanitizeTerminal("Bound \x1b[1mwork\x1b[0m.") + "\n");
  EXPECT_EQ(text.err->str(), "Warning: " + security::SanitizeTerminal("mind\x07 it") + "\n");
  EXPECT_EQ(text.out->str().find('\x1b'), std::string::npos);

  testing::TestApp piped;  // auto, and standard output is no terminal
  root = piped.app->Root();
  // The sentence "Bound." does not appear in the JSON below, and the warning moves into it, which
  // leaves the error stream empty.
  ASSERT_TRUE(piped.app->setupResult("context.bind",
                                     json::Value::MakeObject({{"bound", json::Value::Bool(true)}}),
                                     "Bound.", model::Context{}, {"w"}));
  EXPECT_EQ(piped.out->str(),
            "{\n  \"schema_version\": \"quinda.v1\",\n  \"command\": \"context.bind\",\n  "
            "\"context\": {\n    \"sources\": {}\n  },\n  \"data\": {\n    \"bound\": true\n  "
            "},\n  \"warnings\": [\n    \"w\"\n  ]\n}\n");
  EXPECT_EQ(piped.err->str(), "");
}

}  // namespace
}  // namespace quinda::app
