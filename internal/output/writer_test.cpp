/*
 * Drives a Writer against in-memory, failing, recording and pseudo-terminal sinks and compares the
 * bytes, the write counts and the returned errors with exact expectations. The tests go from the
 * choice of mode through results, content and error reports to the terminal width, the encoding
 * helpers and the masking of secrets. Where a result can be written from a parsed value or
 * straight from JSON text, both ways are run and must give identical output. Secrets handed to
 * RememberCredentialSecrets stay remembered for the later tests of the process, so the tests that
 * expect output in pieces first ask whether the current mask spans lines.
 */
#include "internal/output/writer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/output/encode.hpp"
#include "internal/output/terminal_testing.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::output {
namespace {

using json::Value;
using ::testing::HasSubstr;

// A sink that accepts a given number of writes, then fails or writes short.
class FaultySink final : public Sink {
 public:
  // The sink takes ok_writes whole writes before it starts to fail; short_write then chooses
  // between a success with too small a count and an outright error.
  FaultySink(int ok_writes, bool short_write) : ok_(ok_writes), short_(short_write) {}
  // With ok_ at 1 the first call sees 1 > 0 and stores its bytes, and the second sees 0 > 0 and
  // fails. The counter goes down on failing calls too, so the sink never recovers.
  Result<std::size_t> Write(std::string_view bytes) override {
    ++attempts;
    if (ok_-- > 0) {
      buf += bytes;
      return bytes.size();
    }
    // A short write is a success whose count is below the size given, for "abcd" 2 instead of 4.
    // The caller notices it only by comparing the count, and nothing is added to buf.
    if (short_) return bytes.size() / 2;
    return Fail("disk full");
  }
  std::string buf;
  // Counts failed calls as well as good ones, which lets a test tell a single try from a retry.
  int attempts = 0;

 private:
  int ok_;
  bool short_;
};

// The writers made from one Streams share its two buffers, so output adds up across calls to
// writer(). Tests take a fresh Streams for each case, or clear the buffer, before they compare
// whole output.
struct Streams {
  std::shared_ptr<StringSink> out = std::make_shared<StringSink>();
  std::shared_ptr<StringSink> err = std::make_shared<StringSink>();
  // Terminal safety stays on (UnsafeTTY is false), and toldNotExact starts at its default, so
  // every Writer made here has its own warning state.
  Writer writer(std::string mode) const { return Writer{out, err, std::move(mode), false}; }
};

// Members are listed in the order a test wants them: a JSON lines item with "b" before "a" is
// expected back in that order, while encodedJSON is expected to sort the keys.
Value obj(Value::Object m) {
  return Value::MakeObject(std::move(m));
}
Value str(std::string s) {
  return Value::String(std::move(s));
}

TEST(EffectiveMode, ChosenModesPassUnchanged) {
  Streams s;
  // The list holds an unknown mode and a known one in the wrong case on purpose: EffectiveMode
  // does not validate, and refusing such a mode is left to Result and Content.
  for (const char* m : {"json", "jsonl", "text", "table", "raw", "xml", "JSON"}) {
    EXPECT_EQ(s.writer(m).EffectiveMode(false), m);
    EXPECT_EQ(s.writer(m).EffectiveMode(true), m);
  }
}

TEST(EffectiveMode, AutoFollowsWhetherOutIsATerminal) {
  Streams s;
  for (const char* m : {"", "auto"}) {
    EXPECT_EQ(s.writer(m).EffectiveMode(false), "json");
    EXPECT_EQ(s.writer(m).EffectiveMode(true), "raw");
  }
  // A pipe is a real file descriptor that is not a terminal. It shows that the choice rests on
  // what the descriptor is, not on the sink being an FdSink.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Writer piped{std::make_shared<FdSink>(fds[1]), s.err, "auto", false};
  EXPECT_EQ(piped.EffectiveMode(false), "json");
  EXPECT_EQ(piped.EffectiveMode(true), "raw");
  ::close(fds[0]);
  ::close(fds[1]);

  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  // On a terminal both kinds of output become "text", whereas off a terminal results become "json"
  // and content "raw".
  Writer tty{std::make_shared<FdSink>(pty.slave()), s.err, "auto", false};
  EXPECT_EQ(tty.EffectiveMode(false), "text");
  EXPECT_EQ(tty.EffectiveMode(true), "text");
  // Standard error being a terminal changes nothing.
  Writer errTTY{s.out, std::make_shared<FdSink>(pty.slave()), "auto", false};
  EXPECT_EQ(errTTY.EffectiveMode(false), "json");
}

// Results are for a person in "text" and "table" only, chosen or as "auto"
// on a terminal; the mode is compared as given, so "TEXT" is none.
TEST(HumanResults, TextAndTableOnly) {
  Streams s;
  for (const char* m : {"text", "table"}) {
    EXPECT_TRUE(HumanMode(m)) << m;
    EXPECT_TRUE(s.writer(m).HumanResults()) << m;
  }
  // "raw" belongs here although it is a mode for content: it names exact bytes, not a layout for a
  // person.
  for (const char* m : {"", "auto", "json", "jsonl", "raw", "TEXT", "xml"}) {
    EXPECT_FALSE(HumanMode(m)) << m;
    EXPECT_FALSE(s.writer(m).HumanResults()) << m;
  }
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  // The extra parentheses keep the commas inside the braces from being read by the preprocessor as
  // separators of macro arguments.
  EXPECT_TRUE((Writer{std::make_shared<FdSink>(pty.slave()), s.err, "auto", false}.HumanResults()));
}

// Controls a terminal acts on: U+009D opens an operating system command (OSC
// 52 writes the clipboard), U+0080 and U+009F are the edges of the C1 range
// and U+00A0 is past it; the bidirectional overrides, embeddings, isolates
// and marks (the Arabic letter mark U+061C among them) reorder what is shown,
// while U+2030, U+202F, U+2065 and U+061B beside them are plain text.
TEST(ResultJSON, TerminalControlsAreEscapedOnATerminalOnly) {
  struct controlCase {
    const char* name;
    std::string text;
    std::string shown;             // what the terminal gets
    std::vector<std::string> raw;  // sequences that must not reach it
  };
  // The literals are split after some hex escapes because a C++ hex escape takes every hex digit
  // that follows: unsplit, the 5 and 2 after \x9D, or the c of "cod", would be read as part of the
  // escape.
  const std::vector<controlCase> cases = {
      {"c1",
       "a\xC2\x9D"
       "52;c;aGk=\xC2\x9C\xC2\x80\xC2\x9F\xC2\xA0"
       "b",
       R"(a\u009d52;c;aGk=\u009c\u0080\u009f)"
       "\xC2\xA0"
       "b",
       {"\xC2\x9D", "\xC2\x80"}},
      {"bidi",
       "x\xE2\x80\xAE"
       "cod.exe\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
       "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"
       "\xE2\x80\xB0\xE2\x80\xAF\xE2\x81\xA5\xD8\x9By",
       R"(x\u202ecod.exe\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c)"
       "\xE2\x80\xB0\xE2\x80\xAF\xE2\x81\xA5\xD8\x9By",
       {"\xE2\x80\xAE", "\xE2\x81\xA9", "\xE2\x80\x8F", "\xD8\x9C"}},
  };
  for (const controlCase& c : cases) {
    const Value data = obj({{"title", str(c.text)}});
    for (const char* mode : {"json", "jsonl"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      Streams piped;
      ASSERT_TRUE(piped.writer(mode).Result("pr.view", {}, data));
      EXPECT_THAT(piped.out->str(), HasSubstr(c.text));  // a pipe or file: bytes unchanged

      testing::PseudoTerminal pty;
      ASSERT_TRUE(pty.ok());
      // The same data goes to a terminal in the same explicit mode, so a difference in the bytes
      // can come only from the kind of Out, not from the mode.
      Writer tty{std::make_shared<FdSink>(pty.slave()), piped.err, mode, false};
      ASSERT_TRUE(tty.Result("pr.view", {}, data));
      const std::string shown = pty.Drain();
      EXPECT_THAT(shown, HasSubstr(c.shown));
      for (const std::string& raw : c.raw) EXPECT_EQ(shown.find(raw), std::string::npos);
      // Decoded, the terminal's first document is the pipe's.
      auto first = [mode](const std::string& out) {
        // In "json" mode the whole output is one document. In "jsonl" mode it is an item line
        // followed by a summary line, which together do not parse as one document, so only the
        // text before the first line feed is taken.
        return json::Parse(mode == std::string("json") ? out : out.substr(0, out.find('\n')));
      };
      auto onTTY = first(shown);
      auto onPipe = first(piped.out->str());
      ASSERT_TRUE(onTTY && onPipe) << shown;
      EXPECT_EQ(json::Write(*onTTY), json::Write(*onPipe));
    }
  }
}

TEST(ResultJSON, IndentedEnvelopeWithoutHTMLEscaping) {
  Streams s;
  // The two empty strings check that empty context fields are left out: the expected text has only
  // "profile" and "sources".
  model::Context ctx{"work", "", "", {{"profile", "flag"}}};
  ASSERT_TRUE(s.writer("json").Result("x.show", ctx, obj({{"t", str("<a&b>")}})));
  EXPECT_EQ(s.out->str(),
            "{\n"
            "  \"schema_version\": \"quinda.v1\",\n"
            "  \"command\": \"x.show\",\n"
            "  \"context\": {\n"
            "    \"profile\": \"work\",\n"
            "    \"sources\": {\n"
            "      \"profile\": \"flag\"\n"
            "    }\n"
            "  },\n"
            "  \"data\": {\n"
            "    \"t\": \"<a&b>\"\n"
            "  },\n"
            "  \"warnings\": []\n"
            "}\n");
  // A small envelope goes out in a single write; the tests with thousands of items further down
  // expect several.
  EXPECT_EQ(s.out->writes(), 1);
}

TEST(ResultJSON, PageWrittenOnlyWhenPresent) {
  Streams s;
  // The zero counts of the page do not appear in the output, while the item count of 2 does. The
  // data is null, which does not keep the page or the warning from being written.
  ASSERT_TRUE(s.writer("json").Result("x", {}, Value(), model::Page{true, "n", 0, 2, 0}, {"w"}));
  EXPECT_THAT(s.out->str(),
              HasSubstr("\"page\": {\n    \"has_more\": true,\n    \"next_cursor\": "
                        "\"n\",\n    \"items\": 2\n  },\n  \"warnings\": [\n    \"w\"\n  ]"));
}

TEST(ResultJSONLines, ItemsThenSummary) {
  struct Case {
    const char* name;
    Value data;
    std::optional<model::Page> page;
    std::vector<std::string> want;
  };
  // JSON lines state a missing page as null, unlike the indented envelope, which leaves the member
  // out. The keys of these lines are in alphabetical order, and an empty context still carries its
  // "sources" object.
  const std::string summaryNoPage =
      R"({"command":"c","context":{"sources":{}},"page":null,"schema_version":"quinda.jsonl.v1",)"
      R"("type":"summary","warnings":[]})";
  // A list gives one line for each element, numbered from 1, and an empty list gives the summary
  // alone. Data that is not a list, null included, counts as a single item with sequence 1. The
  // number 1.50 must keep its trailing zero, which shows that numbers travel as text.
  const Case cases[] = {
      {"three",
       Value::MakeArray({obj({{"id", Value::Int(1)}}), Value::Int(2), str("x")}),
       std::nullopt,
       {R"({"item":{"id":1},"schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"})",
        R"({"item":2,"schema_version":"quinda.jsonl.v1","sequence":2,"type":"item"})",
        R"({"item":"x","schema_version":"quinda.jsonl.v1","sequence":3,"type":"item"})",
        summaryNoPage}},
      {"empty_list", Value::MakeArray(), std::nullopt, {summaryNoPage}},
      {"object",
       obj({{"b", Value::Bool(true)}, {"a", Value::Number("1.50")}}),
       std::nullopt,
       {R"({"item":{"b":true,"a":1.50},"schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"})",
        summaryNoPage}},
      {"null_with_page",
       Value(),
       model::Page{false, "", 0, 0, 0},
       {R"({"item":null,"schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"})",
        R"({"command":"c","context":{"sources":{}},"page":{"has_more":false},)"
        R"("schema_version":"quinda.jsonl.v1","type":"summary","warnings":[]})"}},
  };
  for (const auto& c : cases) {
    Streams s;
    ASSERT_TRUE(s.writer("jsonl").Result("c", {}, c.data, c.page)) << c.name;
    std::string want;
    for (const auto& l : c.want) want += l + "\n";
    EXPECT_EQ(s.out->str(), want) << c.name;
    // The number of writes equals the number of expected lines, so with "three" there are four:
    // three items and the summary.
    EXPECT_EQ(s.out->writes(), static_cast<int>(c.want.size())) << c.name << ": one write per line";
  }
}

TEST(ResultJSONLines, FailedWriteStopsAndKeepsEarlierLines) {
  // One write is accepted, so the line of item 1 gets through and the line of item 2 fails. The
  // failure ends the result: no summary follows, and what was already written stays as it is.
  auto out = std::make_shared<FaultySink>(1, false);
  Writer w{out, std::make_shared<StringSink>(), "jsonl", false};
  Status st = w.Result("c", {}, Value::MakeArray({Value::Int(1), Value::Int(2)}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(out->buf, R"({"item":1,"schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"})"
                      "\n");

  // This sink reports success with half the count on its very first write. The writer must turn
  // that into a failure of its own, since the sink returns no error to pass on.
  auto shortOut = std::make_shared<FaultySink>(0, true);
  Writer w2{shortOut, std::make_shared<StringSink>(), "jsonl", false};
  Status st2 = w2.Result("c", {}, Value());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "short write");
}

TEST(Result, UnknownModeIsTheOutputFieldErrorAndWritesNothing) {
  // "raw" is good for content but not for results, and "JSON" fails because modes are compared by
  // exact case.
  for (const char* m : {"raw", "xml", "JSON"}) {
    Streams s;
    Status st = s.writer(m).Result("c", {}, Value());
    ASSERT_FALSE(st);
    const clierr::Error* rec = clierr::Find(st.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, "invalid_output");
    EXPECT_EQ(rec->Message, "output: results support auto, json, jsonl, text, or table");
    EXPECT_EQ(rec->ExitCode, 2);
    EXPECT_EQ(s.out->str(), "");
    // Result only returns the failure. Reporting it on Err is a separate call to Error, so Err
    // must still be empty here.
    EXPECT_EQ(s.err->str(), "");
  }
}

TEST(Content, ModesAndTerminalRefusal) {
  // The bytes hold an escape sequence and a CR LF pair, so that exact and sanitised output cannot
  // look alike.
  const std::string bytes = "diff\x1B[2J\r\n";
  {
    Streams s;  // auto on a non-terminal: exact bytes in one write
    ASSERT_TRUE(s.writer("auto").Content(bytes));
    EXPECT_EQ(s.out->str(), bytes);
    EXPECT_EQ(s.out->writes(), 1);
  }
  {
    Streams s;
    ASSERT_TRUE(s.writer("text").Content(bytes));
    // The whole sequence ESC [2J becomes the one symbol U+241B. The carriage return becomes U+240D
    // with a line feed after it, and the original line feed follows, hence two line feeds at the
    // end.
    EXPECT_EQ(s.out->str(), "diff\xE2\x90\x9B\xE2\x90\x8D\n\n");
  }
  {
    Streams s;
    Status st = s.writer("json").Content(bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(clierr::Find(st.error())->Code, "invalid_output");
    EXPECT_EQ(clierr::Find(st.error())->Message, "output: content supports auto, text, or raw");
    EXPECT_EQ(s.out->str(), "");
  }
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  // The blocks below share this terminal. Drain takes what has arrived so far, so each block's
  // check sees only the output of its own writer.
  auto tty = std::make_shared<FdSink>(pty.slave());
  auto err = std::make_shared<StringSink>();
  {
    // The refusal must come before the first byte reaches the terminal, which the empty Drain
    // confirms. It has its own code and exit status 9, apart from the status 2 of a wrong mode.
    Writer w{tty, err, "raw", false};
    Status st = w.Content(bytes);
    ASSERT_FALSE(st);
    const clierr::Error* rec = clierr::Find(st.error());
    EXPECT_EQ(rec->Code, "raw_tty_refused");
    EXPECT_EQ(rec->Message,
              "refusing exact untrusted bytes on a TTY; pipe output or use --unsafe-tty");
    EXPECT_EQ(rec->ExitCode, 9);
    EXPECT_EQ(pty.Drain(), "");
  }
  {
    Writer w{tty, err, "raw", true};
    ASSERT_TRUE(w.Content(bytes));
    EXPECT_EQ(pty.Drain(), bytes);
  }
  {
    Writer w{tty, err, "auto", false};  // auto on a terminal is sanitised text
    // The operating system command, from ESC ] to the closing BEL, is replaced as a whole by one
    // symbol, so its text "0;t" does not show.
    ASSERT_TRUE(w.Content("a\x1B]0;t\a"));
    EXPECT_EQ(pty.Drain(), "a\xE2\x90\x9B");
  }
}

// One record with the optional parts filled in serves both the JSON and the human test, so their
// expectations can be compared side by side. The angle brackets, the ampersand and the spaces
// around the second command are there because the two forms treat them differently: JSON keeps
// them as given, the human lines escape the characters and trim the spaces.
clierr::Record fullRecord() {
  clierr::Record r = clierr::New("mutation_outcome_unknown", "The merge may have happened.", 10);
  r->HTTPStatus = 502;
  r->Upstream = obj({{"error", obj({{"message", str("<bad & worse>")}})}});
  r->Retryable = true;
  r->Outcome = "outcome_unknown";
  r->TraceID = "trace-1";
  r->Reconciliation = {"quinda pr view 7 --repo ws/r", "  quinda pr list  "};
  r->Actions = {{"retry", {"quinda", "pr", "merge", "7"}}};
  return r;
}

TEST(ErrorReport, JSONModesWriteOneCompactEnvelopeLine) {
  const std::string want =
      R"({"schema_version":"quinda.error.v1","code":"mutation_outcome_unknown",)"
      R"("message":"The merge may have happened.","http_status":502,)"
      R"("upstream":{"error":{"message":"<bad & worse>"}},"retryable":true,)"
      R"("outcome":"outcome_unknown","trace_id":"trace-1",)"
      R"("reconciliation":["quinda pr view 7 --repo ws/r","  quinda pr list  "],)"
      R"("actions":[{"code":"retry","argv":["quinda","pr","merge","7"]}]})"
      "\n";
  // "auto" and the empty mode end up as JSON because Out is not a terminal; the kind of Err does
  // not come into it.
  for (const char* m : {"json", "jsonl", "auto", ""}) {
    Streams s;
    // The wrapping text must not reach the output: the envelope is made from the record found
    // inside the chain, not from the outermost message.
    s.writer(m).Error(quinda::Error::Wrap("context text", clierr::ToError(fullRecord())));
    EXPECT_EQ(s.err->str(), want) << m;
    EXPECT_EQ(s.err->writes(), 1);
    EXPECT_EQ(s.out->str(), "");
  }
}

TEST(ErrorReport, HumanLines) {
  // Unlike Result, Error accepts modes that are not valid for results and falls back to human
  // lines. Otherwise the very error that names a bad mode could not be reported.
  for (const char* m : {"text", "table", "raw", "xml"}) {
    Streams s;
    s.writer(m).Error(
        quinda::Error::Wrap("outer text is not shown", clierr::ToError(fullRecord())));
    EXPECT_EQ(s.err->str(),
              "quinda: The merge may have happened.\n"
              "  outcome: The request may have succeeded. Check before repeating it.\n"
              "  Next steps:\n"
              "    quinda pr view 7 --repo ws/r\n"
              "    quinda pr list\n"
              "  code: mutation_outcome_unknown\n"
              "  http_status: 502\n"
              "  upstream: {\"error\":{\"message\":\"\\u003cbad \\u0026 worse\\u003e\"}}\n"
              "  trace_id: trace-1\n"
              "  retryable: true\n")
        << m;
  }
}

TEST(ErrorReport, HumanLinesOnATerminalInAutoMode) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  auto err = std::make_shared<StringSink>();
  // Out is a terminal and Err a plain buffer. The report is in human lines, so "auto" is settled
  // by Out for errors too.
  Writer w{std::make_shared<FdSink>(pty.slave()), err, "auto", false};
  w.Error(clierr::ToError(clierr::New("config_invalid", "bad config", 2)));
  EXPECT_EQ(err->str(), "quinda: bad config\n  code: config_invalid\n");
}

// An action with a sentence of its own is one line a person can paste; the
// others are for scripts and agents, in the envelope only.
TEST(ErrorReport, ActionsWithASentenceAreOneLineEach) {
  clierr::Record r = clierr::New("upstream_http_401", "Bitbucket returned HTTP 401", 3);
  r->HTTPStatus = 401;
  r->Actions = {
      {model::kReplaceTokenAction,
       {"quinda", "auth", "login", "--name", "work", "--type", "api-token", "--username",
        "ada@example.com", "--policy", "read-only"}},
      {"check_login", {"quinda", "auth", "doctor", "--profile", "work"}},
  };
  // The command is built from the action's argv and quoted for a shell only where a word needs it:
  // the one with an @ gets single quotes, the plain words stay bare. The second action has no
  // sentence and leaves no line.
  EXPECT_EQ(humanErrorLines(clierr::ToError(r)),
            "quinda: Bitbucket returned HTTP 401\n"
            "  Bitbucket refused the saved token; replace it with: quinda auth login --name work "
            "--type api-token --username 'ada@example.com' --policy read-only\n"
            "  code: upstream_http_401\n"
            "  http_status: 401\n");
  model::ErrorEnvelope env = EnvelopeForError(clierr::ToError(r));
  EXPECT_EQ(env.actions, r->Actions);
}

TEST(ErrorReport, OutcomeSentences) {
  const std::pair<const char*, const char*> cases[] = {
      {"not_sent", "No request was sent."},
      {"confirmed",
       "Bitbucket accepted the request. This does not confirm that background work finished."},
      {"outcome_unknown", "The request may have succeeded. Check before repeating it."},
      {"partial",
       "The work is incomplete. Check the completed IDs and pending actions before continuing."},
      {"confirmed_rejected", "confirmed_rejected"},
  };
  // The last case is an outcome without a sentence, which is printed as its own code instead of
  // being dropped.
  for (const auto& [outcome, sentence] : cases) {
    clierr::Record r = clierr::New("c", "m", 1);
    r->Outcome = outcome;
    EXPECT_EQ(humanErrorLines(clierr::ToError(r)),
              std::string("quinda: m\n  outcome: ") + sentence + "\n  code: c\n");
  }
}

TEST(ErrorReport, EmptyMessageShowsCauseOrCodeButEnvelopeKeepsItEmpty) {
  // An empty message falls back to the text of the cause and, when there is no cause, to the code.
  // That is done for the human line only; the envelope must not pass off the cause's text as the
  // record's message.
  quinda::Error withCause =
      clierr::ToError(clierr::Wrap("transport_error", "", 7, quinda::Error::Msg("dial failed")));
  EXPECT_EQ(humanErrorLines(withCause), "quinda: dial failed\n  code: transport_error\n");
  EXPECT_EQ(EnvelopeForError(withCause).message, "");
  EXPECT_EQ(humanErrorLines(clierr::ToError(clierr::New("bare_code", "", 2))),
            "quinda: bare_code\n  code: bare_code\n");
}

// A failure without a record never shows its own text: it reads as an
// internal error, unless an interrupt or a deadline ended it, which it says.
TEST(ErrorReport, NonRecordIsAnInternalErrorWithoutItsText) {
  struct Case {
    quinda::Error err;
    const char* human;
    const char* json;
    int exit;
  };
  // The wrapping text is the same in the three cases, so the result can differ only by what is
  // inside the chain: nothing known gives exit 2, a cancellation 130 and a passed deadline 8. Only
  // the deadline is marked retryable.
  const Case cases[] = {
      {quinda::Error::Msg("secret path /x"),
       "quinda: unexpected internal error\n  code: internal_error\n",
       R"({"schema_version":"quinda.error.v1","code":"internal_error",)"
       R"("message":"unexpected internal error","retryable":false})",
       2},
      {quinda::Error::Wrap("secret path /x", quinda::Canceled()),
       "quinda: the command was interrupted\n  code: request_interrupted\n",
       R"({"schema_version":"quinda.error.v1","code":"request_interrupted",)"
       R"("message":"the command was interrupted","retryable":false})",
       130},
      {quinda::Error::Wrap("secret path /x", quinda::DeadlineExceeded()),
       "quinda: the command ran out of time\n  code: request_timeout\n  retryable: true\n",
       R"({"schema_version":"quinda.error.v1","code":"request_timeout",)"
       R"("message":"the command ran out of time","retryable":true})",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.human);
    Streams s;
    s.writer("text").Error(c.err);
    EXPECT_EQ(s.err->str(), c.human);
    // The buffer is emptied because the JSON report goes to the same Streams as the human one and
    // is compared as a whole.
    s.err->clear();
    s.writer("json").Error(c.err);
    EXPECT_EQ(s.err->str(), std::string(c.json) + "\n");
    EXPECT_EQ(clierr::Exit(c.err), c.exit);  // the exit code follows the chain
    EXPECT_EQ(clierr::PublicError(c.err)->ExitCode, c.exit);
  }
}

TEST(ErrorReport, FirstLineAndValuesAreSanitised) {
  // The carriage return at the end of the message yields its symbol and a line feed, and the
  // line's own line feed comes after it, so an empty line follows the first one.
  clierr::Record r = clierr::New("c\x1B[1m", "bad\x1B]0;owned\a title\r", 2);
  // A lone BEL has no sequence to belong to and becomes the replacement character U+FFFD, not the
  // escape symbol.
  r->TraceID = "t\x07";
  // An upstream value that is a string is shown as bare text without JSON quotes, and the white
  // space around it is trimmed.
  r->Upstream = str("  line\x1B[31m  \n");
  EXPECT_EQ(humanErrorLines(clierr::ToError(r)),
            "quinda: bad\xE2\x90\x9B title\xE2\x90\x8D\n\n"
            "  code: c\xE2\x90\x9B\n"
            "  upstream: line\xE2\x90\x9B\n"
            "  trace_id: t\xEF\xBF\xBD\n");
}

TEST(ErrorReport, LongUpstreamIsCutAtACharacterBoundary) {
  // 8191 ASCII bytes then two-byte characters: byte 8192 falls inside one.
  std::string body(8191, 'a');
  // The limit is 8192 bytes. The first two-byte character takes bytes 8192 and 8193, so it does
  // not fit whole and the cut moves back to 8191; cutting at 8192 would leave half a character.
  for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";
  clierr::Record r = clierr::New("c", "m", 7);
  r->Upstream = str(body);
  std::string lines = humanErrorLines(clierr::ToError(r));
  EXPECT_EQ(lines,
            "quinda: m\n  code: c\n  upstream: " + std::string(8191, 'a') + "...[truncated]\n");
  // The JSON envelope carries the body whole.
  EXPECT_EQ(EnvelopeForError(clierr::ToError(r)).upstream->Str(), body);

  r->Upstream = str(std::string(10000, 'x'));
  EXPECT_EQ(humanErrorLines(clierr::ToError(r)),
            "quinda: m\n  code: c\n  upstream: " + std::string(8192, 'x') + "...[truncated]\n");
  // A text of exactly 8192 bytes is within the limit and gets no truncation mark.
  r->Upstream = str(std::string(8192, 'x'));
  EXPECT_EQ(humanErrorLines(clierr::ToError(r)),
            "quinda: m\n  code: c\n  upstream: " + std::string(8192, 'x') + "\n");
}

TEST(ErrorReport, WriteFailuresAreIgnored) {
  // The report is tried once on the error stream, never moved to standard
  // output, and the writer goes on writing results.
  for (const char* mode : {"text", "json"}) {
    // Both kinds of failure are tried because they reach the writer differently: one as an error,
    // the other as a success with too small a count.
    for (bool short_write : {false, true}) {
      auto out = std::make_shared<StringSink>();
      auto err = std::make_shared<FaultySink>(0, short_write);
      Writer w{out, err, mode, false};
      EXPECT_NO_THROW(w.Error(quinda::Error::Msg("x"))) << mode;
      // Exactly one attempt: a short write must not be completed by a second one, nor a failed one
      // repeated.
      EXPECT_EQ(err->attempts, 1) << mode << short_write;
      EXPECT_EQ(out->str(), "") << mode << short_write;
      ASSERT_TRUE(w.Result("c", {}, Value::Int(1))) << mode;
      // The comparison with a writer whose Err works shows that the failed report leaves no trace
      // in later results.
      Streams healthy;
      ASSERT_TRUE(healthy.writer(mode).Result("c", {}, Value::Int(1)));
      EXPECT_EQ(out->str(), healthy.out->str()) << mode;
    }
  }
}

TEST(TextWidth, TerminalColumnsClamped) {
  // The pairs sit on both sides of each bound. 132 columns are cut to 100 and 20 are kept, but 19
  // gives 80 and not 20: a width that small, or 0, is treated as unusable rather than raised to
  // the minimum.
  const std::pair<int, int> cases[] = {{132, 100}, {100, 100}, {60, 60},
                                       {20, 20},   {19, 80},   {0, 80}};
  for (auto [cols, want] : cases) {
    testing::PseudoTerminal pty(cols);
    ASSERT_TRUE(pty.ok());
    // The width is a matter of Out alone, so the writer gets no Err here.
    Writer w{std::make_shared<FdSink>(pty.slave()), nullptr, "", false};
    EXPECT_EQ(w.textWidth(), want) << cols;
  }
  Streams s;
  EXPECT_EQ(s.writer("text").textWidth(), 80);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Writer piped{std::make_shared<FdSink>(fds[1]), nullptr, "", false};
  EXPECT_EQ(piped.textWidth(), 80);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Helpers, WriteBytesAndEncodedJSON) {
  FaultySink shortSink(0, true);
  EXPECT_EQ(writeBytes(&shortSink, "abcd").error().Message(), "short write");
  FaultySink failing(0, false);
  EXPECT_EQ(writeBytes(&failing, "abcd").error().Message(), "disk full");
  // The keys come out sorted, the HTML characters are not escaped, and a line feed ends the text.
  // 1e400 is too large for a double, so it survives only if the number is kept as text.
  EXPECT_EQ(*encodedJSON(obj({{"b", str("<&>")}, {"a", Value::Number("1e400")}})),
            "{\"a\":1e400,\"b\":\"<&>\"}\n");
  // The number has 21 significant digits, more than a double can hold, so passing through one
  // during normalising would change its last digits.
  Result<Value> n = normalizeJSON(obj({{"n", Value::Number("12345678901234567890.5")}}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Find("n")->NumberText(), "12345678901234567890.5");
}

// The secret of a credential this process signs with, as the session
// remembers it; long enough that wrapping human text would cut it.
const std::string& signingSecret() {
  // The static makes the registration happen once, at the first call, whichever test makes it. The
  // secret is 19 + 90 + 4 = 113 characters long, more than the 80 columns used off a terminal, so
  // masking has to come before human text is wrapped.
  static const std::string secret = [] {
    std::string s = "writer-test-secret-" + std::string(90, 'q') + "-end";
    security::RememberCredentialSecrets({s});
    return s;
  }();
  return secret;
}

// No piece of the secret long enough to give it away.
void expectNoSecret(const std::string& written, const std::string& where) {
  EXPECT_EQ(written.find("qqqqqqqq"), std::string::npos) << where << "\n" << written;
  EXPECT_THAT(written, HasSubstr("[redacted]")) << where;
}

TEST(Secrets, EveryResultModeWritesTheDataWithoutThem) {
  const std::string& secret = signingSecret();
  std::string upper = secret;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The upper-case copy checks that secrets are matched without regard to case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* m : {"json", "jsonl", "text", "table"}) {
    Streams s;
    // The secret stands inside a longer text, in upper case, as a key and in a warning. The sink
    // behind this writer is a plain StringSink, so the masking has to be done by the writer
    // itself.
    Value data = Value::MakeArray(
        {obj({{"title", str("echo " + secret + " of a long line of text that a terminal wraps")},
              {"loud", str(upper)}}),
         obj({{secret, str("named by it")}})});
    ASSERT_TRUE(s.writer(m).Result("api.request", {}, std::move(data), std::nullopt,
                                   {"a warning about " + secret}));
    expectNoSecret(s.out->str(), m);
  }
}

// JSON lines of an answer's text are written without a tree, as the lines of
// the parsed answer are, byte for byte: secrets masked the same way, and what
// only the parsed value shows so (a repeated key, text that is no JSON or is
// null, too deep) written from what decoding gives.
TEST(Secrets, JSONLinesOfTextAreTheLinesOfItsParsedValue) {
  const std::string& secret = signingSecret();
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Of a repeated key the last value counts, and bytes that are not UTF-8 are accepted, as several
  // of the texts below need.
  json::ParseOptions lenient;
  lenient.duplicates = json::Duplicates::LastWins;
  lenient.require_utf8 = false;
  // For text that does not parse this gives the text as a string, and for null an object with a
  // status. Neither is what the text itself would show, so the streamed output can match only if
  // ResultOfText really calls decode in those cases.
  const auto decode = [&](const std::string& text) {
    auto v = json::Parse(text, lenient);
    if (!v) return str(text);
    if (v->IsNull()) return obj({{"status", Value::Int(200)}});
    return std::move(*v);
  };
  // A list of 20000 objects with the secret in each gives that many item lines to stream.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) {
    many += (i ? "," : "") + fmt::format(R"({{"n":[{},{},[]],"s":"echo {}"}})", i, i + 1, secret);
  }
  many += "]";
  // The opposite shape: one object, and so one single item line, that is very long. Its list runs
  // {},0,{},1,{},2 and so on, and the upper-case secret comes only at the end, after the long
  // list.
  std::string record = R"({"values":[)";
  for (int i = 0; i < 60000; ++i) record += (i ? ",{}," : "{},") + std::to_string(i);
  record += R"(],"next":")" + upper + "\"}";
  // Besides nesting, empty containers and white space, the list covers escapes, bytes that are not
  // UTF-8 and a secret used as a key. The repeated key, the two broken texts, null and the 600
  // nested brackets are those that need the decoded value, and 42 is data that is not a list.
  const std::string texts[] = {
      R"([[1,[2,[]]],[],{},[[]],0,-1.5e3,true,null,"s"])",
      "[]",
      "{}",
      " [ 1 , [ 2 , 3 ] , 4 ] ",
      "[\"a\\\"\\\\\\/\\u00e9\\ud83d\\ude00\\n\\u2028\\u0001\",\"\xFF\xC3\",\"<&>\"]",
      "[{\"" + secret + "\":\"x " + secret + " y\"},\"" + upper + "\"]",
      R"([{"a":1,"a":2}])",
      "[1,2",
      "not json",
      " null ",
      std::string(600, '[') + std::string(600, ']'),
      "42",
      many,
      record,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    Streams tree;
    Streams streamed;
    // The writer working from the parsed value sets the reference, so a change to the layout of
    // the lines has to reach both ways of writing.
    ASSERT_TRUE(tree.writer("jsonl").Result("api.request", {}, decode(text), std::nullopt,
                                            {"a warning about " + secret}));
    ASSERT_TRUE(streamed.writer("jsonl").ResultOfText("api.request", {}, text, lenient,
                                                      [&] { return decode(text); },
                                                      {"a warning about " + secret}));
    EXPECT_EQ(streamed.out->str(), tree.out->str());
    expectNoSecret(streamed.out->str(), "streamed lines");
  }
  // A large answer goes in pieces, a long line among them.
  if (!security::CredentialSecretMask()->SpansLines()) {
    for (const std::string* text : {&many, &record}) {
      Streams streamed;
      ASSERT_TRUE(streamed.writer("jsonl").ResultOfText("api.request", {}, *text, lenient,
                                                        [&] { return decode(*text); }));
      // For the single object, an item line and a summary would make two writes, so more than two
      // shows that the long line itself was divided.
      EXPECT_GT(streamed.out->writes(), 2);
    }
  }
}

// The items of a paged answer are written from their texts as the list of
// their parsed values is written, in every result mode, byte for byte and
// with the same writes of standard error; what only the parsed items show
// so (a repeated key) and the human modes are written from what decoding
// gives, and a failure to decode is returned with nothing written.
TEST(Secrets, PagedItemsAreWrittenAsTheListOfTheirParsedValues) {
  const std::string& secret = signingSecret();
  json::ParseOptions lenient;
  lenient.duplicates = json::Duplicates::LastWins;
  lenient.require_utf8 = false;
  // The returned function reads the given list by reference, so the list must outlive it; the
  // calls below pass named lists, not temporaries.
  const auto item = [&](const std::vector<std::string>& texts) {
    return [&](std::size_t i) -> Result<Value> {
      auto v = json::Parse(texts[i], lenient);
      if (!v) return Fail(Error::Wrap("decode page item", v.error()));
      return v;
    };
  };
  // Builds the list as a value for the reference output. It takes the result of each item without
  // checking it, so it must be given only lists whose texts parse.
  const auto decode = [&](const std::vector<std::string>& texts) {
    Value list = Value::MakeArray();
    for (std::size_t i = 0; i < texts.size(); ++i) list.Push(*item(texts)(i));
    return list;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 6000; ++i) {
    many.push_back(fmt::format(R"({{"id":{},"title":"echo {}","n":[{},[]],"state":"OPEN"}})", i,
                               secret, i + 1));
  }
  // The shapes vary what the generic table has to handle: no rows, rows with different keys, plain
  // values, objects mixed with a list, and two keys that hold the same secret. The row with
  // escapes puts controls, line breaks, a tab and a wide character into cells, where they affect
  // the layout.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {R"({"id":1,"title":"a"})", R"({"id":2,"title":"b","extra":{"k":[1,2]}})"},
      {"[1,[2,[]]]", "{}", "0", "-1.5e3", "true", "null", R"("s")"},
      {"{\"" + secret + "\":\"x " + secret + " y\"}", "\"\xFF\xC3\"",
       R"({"e":"\u00e9\ud83d\ude00\n\u2028\u0001<&>"})"},
      {R"({"id":1})", R"({"a":1,"a":2})"},
      {R"({"x":{"y":1}})", R"({"z":[1]})"},
      {R"({"id":1,"state":"OPEN"})", "[1]"},
      {"{\"a " + secret + "\":1,\"b " + secret + "\":2,\"title\":\"" + secret + "\"}"},
      {R"({"id":"\u00e9\u65e5","title":"a\u001b[31mred\r\nx\ty\u202e\u0085"})", R"({"id":22})",
       R"({"title":""})"},
      many,
  };
  model::Page page;
  page.has_more = true;
  page.next_cursor = "https://api.bitbucket.org/2.0/next?page=2";
  page.pages = 2;
  page.bytes = 1234;
  for (const std::vector<std::string>& texts : lists) {
    SCOPED_TRACE(texts.empty() ? "none" : texts[0].substr(0, 60));
    // The count has to follow the list under test, as the page is written with the result.
    page.items = static_cast<int64_t>(texts.size());
    for (const char* m : {"json", "jsonl", "text", "table"}) {
      SCOPED_TRACE(m);
      Streams tree;
      Streams streamed;
      ASSERT_TRUE(tree.writer(m).Result("api.request", {}, decode(texts), page,
                                        {"a warning about " + secret}));
      ASSERT_TRUE(streamed.writer(m).ResultOfItems("api.request", {}, texts, lenient, page,
                                                   item(texts), {"a warning about " + secret}));
      EXPECT_EQ(streamed.out->str(), tree.out->str());
      // Standard error is compared too, since both ways must send the same text to the same
      // stream.
      EXPECT_EQ(streamed.err->str(), tree.err->str());
      expectNoSecret(streamed.out->str() + streamed.err->str(), m);
    }
  }
  // The page's header lines come before the table as before it.
  model::Context context;
  context.repository = "ws/repo";
  context.profile = "work";
  for (const char* m : {"text", "table"}) {
    Streams tree;
    Streams streamed;
    ASSERT_TRUE(tree.writer(m).Result("api.request", context, decode(lists[1]), page));
    ASSERT_TRUE(streamed.writer(m).ResultOfItems("api.request", context, lists[1], lenient, page,
                                                 item(lists[1])));
    EXPECT_EQ(streamed.out->str(), tree.out->str()) << m;
  }
  // A long list goes in pieces.
  if (!security::CredentialSecretMask()->SpansLines()) {
    for (const char* m : {"json", "jsonl"}) {
      Streams streamed;
      ASSERT_TRUE(
          streamed.writer(m).ResultOfItems("api.request", {}, many, lenient, page, item(many)));
      EXPECT_GT(streamed.out->writes(), 2) << m;
    }
    // The human page of a table of 660 KB, laid out after its cells are
    // made, goes out in several writes of whole lines too.
    std::vector<std::string> wide;
    for (int i = 0; i < 6000; ++i) {
      wide.push_back(fmt::format(R"({{"id":{},"title":"{}"}})", i, std::string(100, 't')));
    }
    for (const char* m : {"text", "table"}) {
      Streams tree;
      Streams streamed;
      ASSERT_TRUE(tree.writer(m).Result("api.request", {}, decode(wide), page));
      ASSERT_TRUE(
          streamed.writer(m).ResultOfItems("api.request", {}, wide, lenient, page, item(wide)));
      EXPECT_GT(streamed.out->writes(), 2) << m;
      EXPECT_EQ(streamed.out->str(), tree.out->str()) << m;
    }
  }
  // An item the parse refuses: its failure, and nothing written.
  for (const char* m : {"json", "jsonl", "text", "table"}) {
    Streams streamed;
    // The good item comes first on purpose: its text must not be written before the second one
    // turns out to be cut off, or a partial result would be left behind.
    const std::vector<std::string> broken = {R"({"id":1})", "[1,"};
    Status s =
        streamed.writer(m).ResultOfItems("api.request", {}, broken, lenient, page, item(broken));
    ASSERT_FALSE(s) << m;
    EXPECT_THAT(s.error().Message(), HasSubstr("decode page item")) << m;
    EXPECT_EQ(streamed.out->str(), "") << m;
  }
}

TEST(Secrets, ErrorRecordsAreWrittenWithoutThem) {
  const std::string& secret = signingSecret();
  for (const char* m : {"json", "text"}) {
    Streams s;
    clierr::Record r = clierr::New("upstream_http_401", "bad credentials " + secret, 3);
    // The secret sits in the message, inside the nested upstream value and in a next step, so
    // masking has to reach every text of the record and not just its first line.
    r->Upstream = obj({{"detail", str("Basic " + secret)}});
    r->Reconciliation = {"retry without " + secret};
    s.writer(m).Error(clierr::ToError(r));
    expectNoSecret(s.err->str(), m);
  }
}

// Keeps each write apart.
class RecordingSink final : public Sink {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes;
};

TEST(Secrets, ALargeResultGoesInPiecesThatTheSinkMasksEachWhole) {
  // A secret written as a number: the writer masks it, as a string.
  const std::string number = "90817263541234";
  security::RememberCredentialSecrets({number});
  const std::string& secret = signingSecret();
  // Each call writes the same data into a new sink. The two calls below differ only in the secrets
  // remembered by then, which makes their results comparable.
  const auto write = [&] {
    auto recorded = std::make_shared<RecordingSink>();
    Writer w{std::make_shared<MaskingSink>(recorded), std::make_shared<StringSink>(), "json",
             false};
    Value::Array items;
    for (int i = 0; i < 8000; ++i) {
      items.push_back(obj({{"n", Value::Number(number)}, {"t", str("said " + secret)}}));
    }
    EXPECT_TRUE(w.Result("api.request", {}, Value::MakeArray(std::move(items))));
    return recorded->writes;
  };
  // This call must come before the secret with a line feed is remembered, because from then on the
  // text is no longer divided.
  const std::vector<std::string> pieces = write();
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      // A piece after the first begins with the line feed, so cuts fall between lines. A secret
      // without a line feed then lies whole inside one piece, where the sink, which masks each
      // write by itself, can find it.
      EXPECT_EQ(pieces[i][0], '\n') << "piece " << i;
    }
    joined += pieces[i];
  }
  expectNoSecret(joined, "pieces");
  EXPECT_EQ(joined.find(number), std::string::npos);
  // The number is replaced by a quoted string, and the comma after it stays in place; a bare
  // [redacted] would not be a valid value.
  EXPECT_NE(joined.find("\"n\": \"[redacted]\",\n"), std::string::npos);
  EXPECT_TRUE(json::Parse(joined)) << joined.substr(0, 300);

  // A secret that holds a line feed could span a cut: the text is one write.
  security::RememberCredentialSecrets({"line\nfeed-secret-value"});
  const std::vector<std::string> whole = write();
  ASSERT_EQ(whole.size(), 1u);
  // Dividing the text must not change it: the pieces joined equal the one write byte for byte.
  EXPECT_EQ(whole[0], joined);
}

// A secret of digits is a number in JSON. Masked there as a string, the
// output stays JSON in every JSON mode, an answer's text passed on whole too,
// and the masking sink in front of standard output has nothing left to change.
TEST(Secrets, JSONStaysValidWhenASecretIsANumber) {
  const std::string digits = "4455667788";
  security::RememberCredentialSecrets({digits});
  // The digits appear as a whole number, inside a list, within a negative fraction and as a key,
  // so masking has to replace complete numbers and not just the matching digits.
  const std::string answer =
      R"({"id":4455667788,"ids":[1,4455667788,2],"n":-4455667788.5,"k":{"4455667788":true}})";
  for (const char* mode : {"json", "jsonl"}) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (whole ? " text" : " value"));
      auto out = std::make_shared<StringSink>();
      auto sink = std::make_shared<MaskingSink>(out);
      Writer w{sink, std::make_shared<StringSink>(), mode, false};
      const auto decode = [&answer] { return *json::Parse(answer); };
      ASSERT_TRUE(whole ? w.ResultOfText("api.request", {}, answer, {}, decode)
                        : w.Result("api.request", {}, decode()));
      // Zero shows that the writer had masked everything before the sink saw it. Had the sink
      // replaced the digits of a number itself, the mark would stand there without quotes and the
      // JSON would not parse.
      EXPECT_EQ(sink->Altered(), 0u);
      EXPECT_EQ(out->str().find(digits), std::string::npos) << out->str();
      EXPECT_THAT(out->str(), HasSubstr("[redacted]"));
      std::string_view rest = out->str();
      while (!rest.empty()) {
        // The JSON envelope is parsed as one piece although it spans lines, while JSON lines are
        // taken one at a time up to and including the line feed. The loop relies on the last line
        // ending in one as well.
        const std::size_t end = mode == std::string("json") ? rest.size() : rest.find('\n') + 1;
        EXPECT_TRUE(json::Parse(rest.substr(0, end))) << rest.substr(0, end);
        rest.remove_prefix(end);
      }
    }
  }
}

// Raw content is written as it came, but for the secrets the masking sink
// takes out: then standard error says the bytes are not exact, and how to get
// them when the command has a way.
TEST(Secrets, RawContentThatHadToBeMaskedSaysSo) {
  // This mask belongs to the test and is handed to the sink directly, so the cases do not depend
  // on the secrets remembered for the process.
  auto mask =
      std::make_shared<const security::SecretMask>(security::SecretForms({"content-secret-value"}));
  const std::string kWarning =
      "Warning: the output is not the exact bytes: secrets of the login in it are shown as "
      "[redacted].";
  struct contentCase {
    const char* name;
    const char* mode;
    std::string bytes;
    // What is handed to Content as the way to the exact bytes. It must show up after the warning,
    // and not at all when there is no warning.
    std::string exact;
    std::string out;
    std::string err;
    bool masked = false;  // masked before it was handed over
    // How often Content is called on the same Writer; with 2 the output doubles but the warning
    // stays single.
    int writes = 1;
  };
  // In the case masked before, the sink finds nothing to change, so only the flag can bring about
  // the warning. Text mode gives none even though a secret was replaced, because it does not
  // promise exact bytes.
  const std::vector<contentCase> cases = {
      {"raw with a way to the exact bytes", "raw", "key=content-secret-value\n",
       "Use --output-file to write the exact bytes.", "key=[redacted]\n",
       kWarning + " Use --output-file to write the exact bytes.\n"},
      {"raw without one", "raw", "key=content-secret-value\n", "", "key=[redacted]\n",
       kWarning + "\n"},
      {"raw without a secret", "raw", "key=value\n", "Use --output-file.", "key=value\n", ""},
      {"text is never exact", "text", "key=content-secret-value\n", "Use --output-file.",
       "key=[redacted]\n", ""},
      {"raw masked before", "raw", "key=[redacted]\n", "", "key=[redacted]\n", kWarning + "\n",
       true},
      {"raw in pieces is told once", "raw", "key=content-secret-value\n", "",
       "key=[redacted]\nkey=[redacted]\n", kWarning + "\n", false, 2},
  };
  for (const contentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<StringSink>();
    auto err = std::make_shared<StringSink>();
    // One Writer serves the whole loop because the note that the warning was given is kept in it;
    // a new Writer for each piece would warn again.
    Writer w{std::make_shared<MaskingSink>(out, [mask] { return mask; }), err, c.mode, false};
    for (int i = 0; i < c.writes; ++i) ASSERT_TRUE(w.Content(c.bytes, c.exact, c.masked));
    EXPECT_EQ(out->str(), c.out);
    EXPECT_EQ(err->str(), c.err);
  }
}

TEST(Secrets, TheMaskingSinkMasksEveryWriteAndCountsTheGivenBytes) {
  auto mask =
      std::make_shared<const security::SecretMask>(security::SecretForms({"sink-secret-value"}));
  auto inner = std::make_shared<StringSink>();
  MaskingSink sink(inner, [mask] { return mask; });
  // The count is that of the bytes given, 2 + 17 + 2 = 21, though only 14 are passed on after
  // masking. Returning 14 would look like a short write to the writer.
  EXPECT_EQ(*sink.Write("a SINK-SECRET-VALUE b"), 21u);
  EXPECT_EQ(*sink.Write("plain"), 5u);
  EXPECT_EQ(inner->str(), "a [redacted] bplain");
  // The inner sink takes only half of the masked text. The outer count must then stay below the 17
  // bytes given, or the loss would go unnoticed.
  auto halfway = std::make_shared<FaultySink>(0, true);
  MaskingSink shortSink(halfway, [mask] { return mask; });
  EXPECT_LT(*shortSink.Write("sink-secret-value"), 17u);
  // Standard output and error are masking sinks.
  EXPECT_NE(dynamic_cast<MaskingSink*>(StdoutSink().get()), nullptr);
  EXPECT_NE(dynamic_cast<MaskingSink*>(StderrSink().get()), nullptr);
}

}  // namespace
}  // namespace quinda::output
