/*
 * Pins the exact values, bytes and failures that come from turning command-line texts into query
 * values, headers and a request body. The first tests call the parsing and naming functions
 * directly, while the later ones go through a fixture that writes input files to a temporary
 * directory and passes a string as standard input. Refusals from both are reduced to a Failure of
 * code, message and number, so a change of wording breaks a test just as a change of behaviour
 * does. The tests of the size bound work with real bodies of about 32 MiB.
 */
#include "internal/app/api/body.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/app/app_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// FailureOf is given a Status here, so the bare error is first wrapped in a failed one.
Failure bodyFailure(const Error& e) {
  return FailureOf(Status(Fail(e)));
}
// A success becomes an empty Failure, so an input that was wrongly accepted shows up as a failed
// comparison instead of a read of an error that is not there.
template <class T>
Failure bodyFailure(const Result<T>& r) {
  if (r) return {};
  return bodyFailure(r.error());
}

TEST(PairsToValues, SplitsAtTheFirstEqualsAndKeepsOrder) {
  // "a=1=2" is cut at index 1, giving the name a and the value 1=2. "b=" keeps an empty value, and
  // the later a=3 is appended to the first a, not put in its place.
  auto v = pairsToValues({"a=1=2", "b=", "a=3"});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], (std::vector<std::string>{"1=2", "3"}));
  EXPECT_EQ((*v)["b"], (std::vector<std::string>{""}));
  // The two ways to be refused: no equals sign at all, and one at index 0, which leaves the name
  // empty.
  for (const char* bad : {"novalue", "=x"}) {
    EXPECT_EQ(bodyFailure(pairsToValues({bad})),
              (Failure{"invalid_parameter", "parameter: expected name=value", 2}))
        << bad;
  }
}

TEST(ParseHeaders, TrimsCanonicalisesAndRefuses) {
  // Two spellings of one name end up under a single canonical key with their values in order.
  // Outer blanks go, the one inside "a b" stays, and a header with nothing after the colon is kept
  // with an empty value.
  auto h = parseHeaders({"  x-custom-thing :  a b ", "X-CUSTOM-THING: second", "If-Match:"});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["X-Custom-Thing"], (std::vector<std::string>{"a b", "second"}));
  EXPECT_EQ((*h)["If-Match"], (std::vector<std::string>{""}));

  // The checks run in order: colon and name, then forbidden or framing names, then characters. The
  // refusal quotes the name as typed, before trimming, which is why " authorization " leaves two
  // spaces on either side in the expected message.
  struct Case {
    std::string text;
    Failure want;
  } cases[] = {
      {"no colon", {"invalid_header", "header: expected Name: value", 2}},
      {"  : v", {"invalid_header", "header: expected Name: value", 2}},
      {" authorization : x", {"invalid_header", "header:  authorization  cannot be overridden", 2}},
      {"HOST: x", {"invalid_header", "header: HOST cannot be overridden", 2}},
      {"Content-Length: 0", {"invalid_header", "header: Content-Length cannot be overridden", 2}},
      {"content-length : 5", {"invalid_header", "header: content-length  cannot be overridden", 2}},
      {"transfer-encoding: chunked",
       {"invalid_header", "header: transfer-encoding cannot be overridden", 2}},
      {"Expect: 100-continue", {"invalid_header", "header: Expect cannot be overridden", 2}},
      {"Bad Name: x", {"invalid_header", "header: contains invalid characters", 2}},
      {"X-A: one\ntwo", {"invalid_header", "header: contains invalid characters", 2}},
      {"X-A: del\x7f", {"invalid_header", "header: contains invalid characters", 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyFailure(parseHeaders({c.text})), c.want) << c.text;
  // A tab inside a value is accepted, unlike the line break and the DEL byte refused above.
  EXPECT_TRUE(parseHeaders({"X-Tab: a\tb"}));
}

TEST(SafeMultipart, NamesAndFilenames) {
  EXPECT_TRUE(safeMultipartName("files[0].name-x_y"));
  EXPECT_FALSE(safeMultipartName(""));
  EXPECT_FALSE(safeMultipartName("a b"));
  EXPECT_TRUE(safeMultipartName(std::string(128, 'a')));
  EXPECT_FALSE(safeMultipartName(std::string(129, 'a')));

  // The blank becomes one underscore, and so does the two-byte character c3 a9, because the whole
  // sequence is skipped after its first byte.
  EXPECT_EQ(safeMultipartFilename("/tmp/dir/my file\xc3\xa9.txt"), "my_file_.txt");
  EXPECT_EQ(safeMultipartFilename("/tmp/.."), "upload.bin");
  EXPECT_EQ(safeMultipartFilename("."), "upload.bin");
  EXPECT_EQ(safeMultipartFilename(""), "upload.bin");
  // The trailing slash is dropped before the last element is taken; otherwise the name would come
  // out empty and turn into upload.bin.
  EXPECT_EQ(safeMultipartFilename("dir/report.pdf/"), "report.pdf");
  EXPECT_EQ(safeMultipartFilename(std::string(300, 'x')), std::string(128, 'x'));
}

class BuildBodyTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the bytes are written
  // out before the path is handed back.
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = tmp_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The braced inputs in the tests follow the field order of apiBodyInput: body, codec, fields,
  // files. The string is read only when the body is "-".
  Result<apiBody> Build(apiBodyInput in, std::string stdin_bytes = "") {
    StringInput input(std::move(stdin_bytes));
    return buildBody(Context::Background(), input, in);
  }
  testsupport::TempDir tmp_;
};

TEST_F(BuildBodyTest, JSONFromStandardInputAndFile) {
  // The space after the colon survives: JSON is parsed only to check its syntax, and the bytes
  // given are the bytes sent.
  auto b = Build({"-", "json", {}, {}}, R"({"a": 1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, R"({"a": 1})");
  EXPECT_EQ(b->contentType, "application/json");

  // An empty body skips the parse, so it is passed on as empty instead of being refused as invalid
  // JSON.
  auto empty = Build({"-", "json", {}, {}}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");

  auto bad = Build({File("b.json", "{nope"), "json", {}, {}});
  EXPECT_EQ(bodyFailure(bad), (Failure{"invalid_json", "request body is not valid JSON", 2}));

  // A body file that cannot be read is the user's input fault, named with
  // the file and the cause.
  const std::string absent = tmp_ / "absent.json";
  auto missing = Build({absent, "json", {}, {}});
  EXPECT_EQ(bodyFailure(missing), (Failure{"invalid_body",
                                           "body: could not read the body file: open " + absent +
                                               ": No such file or directory",
                                           2}));
}

TEST_F(BuildBodyTest, YAMLBecomesJSON) {
  auto b = Build(
      {File("b.yaml", "title: Fix\nreviewers:\n  - a\n  - b\ndraft: false\n"), "yaml", {}, {}});
  ASSERT_TRUE(b);
  // The YAML is re-encoded as compact JSON with sorted keys, so draft comes first although it was
  // written last, and false stays a boolean.
  EXPECT_EQ(b->bytes, R"({"draft":false,"reviewers":["a","b"],"title":"Fix"})");
  EXPECT_EQ(b->contentType, "application/json");

  // No body at all still goes through the converter and becomes null, whereas the json codec
  // leaves an empty body empty.
  auto none = Build({"", "yaml", {}, {}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes, "null");
}

TEST_F(BuildBodyTest, FormEncodesSortedNamesAndOrderedValues) {
  auto b = Build({"", "form", {"z=1", "a=x y", "a=&"}, {}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, "a=x+y&a=%26&z=1");
  EXPECT_EQ(b->contentType, "application/x-www-form-urlencoded");
}

TEST_F(BuildBodyTest, BinaryIsSentUnchanged) {
  // The length is given because the first byte is NUL; without it the string would end up empty.
  std::string bytes("\x00\xff\x01", 3);
  auto b = Build({"-", "binary", {}, {}}, bytes);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, bytes);
  EXPECT_EQ(b->contentType, "application/octet-stream");
}

TEST_F(BuildBodyTest, MultipartFieldsAndFiles) {
  std::string path = File("my report.txt", "file-bytes");
  auto b = Build({"", "multipart", {"message=hello", "message=again"}, {"files=" + path}});
  ASSERT_TRUE(b);
  const std::string prefix = "multipart/form-data; boundary=";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(b->contentType.rfind(prefix, 0), 0u);
  std::string boundary = b->contentType.substr(prefix.size());
  // 30 random bytes written as hex make 60 characters.
  EXPECT_EQ(boundary.size(), 60u);
  // The boundary differs on each run, so it is taken from the content type. Fields come before
  // files, only the file part has a Content-Type, and only the first delimiter lacks a leading
  // line break.
  EXPECT_EQ(
      b->bytes,
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhello\r\n--" +
          boundary + "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nagain\r\n--" +
          boundary +
          "\r\nContent-Disposition: form-data; name=\"files\"; "
          "filename=\"my_report.txt\"\r\nContent-Type: "
          "application/octet-stream\r\n\r\nfile-bytes\r\n--" +
          boundary + "--\r\n");
}

// Each case breaks one rule and is otherwise acceptable up to that check. The file holds "{}"
// because an empty body would not trigger the form refusal, and "JSON" is refused because codec
// names are compared with case.
TEST_F(BuildBodyTest, CodecChecksInOrder) {
  std::string body = File("b.json", "{}");
  struct Case {
    apiBodyInput in;
    Failure want;
  } cases[] = {
      {{"", "json", {"a=1"}, {}},
       {"invalid_input", "input: --field and --file require form or multipart input", 2}},
      {{"", "binary", {}, {"f=x"}},
       {"invalid_input", "input: --field and --file require form or multipart input", 2}},
      {{body, "form", {}, {}},
       {"invalid_body", "body: form and multipart bodies are constructed with --field and --file",
        2}},
      {{"", "form", {}, {"f=" + body}},
       {"invalid_file", "file: file uploads require multipart input", 2}},
      {{"", "multipart", {"bad name=1"}, {}},
       {"invalid_field",
        "field: multipart field names may contain letters, numbers, dot, dash, underscore, and "
        "brackets",
        2}},
      {{"", "multipart", {}, {"nopath"}}, {"invalid_file", "file: expected name=path", 2}},
      {{"", "multipart", {}, {"bad name=" + body}},
       {"invalid_file",
        "file: multipart field names may contain letters, numbers, dot, dash, underscore, and "
        "brackets",
        2}},
      {{body, "JSON", {}, {}},
       {"invalid_input", "input: expected json, yaml, form, multipart, or binary", 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyFailure(Build(c.in)), c.want) << c.in.input;
}

TEST_F(BuildBodyTest, UnknownCodecStillReadsTheBodyFirst) {
  StringInput input("payload");
  auto b = buildBody(Context::Background(), input, {"-", "xml", {}, {}});
  ASSERT_FALSE(b);
  // All 7 bytes of "payload" are gone from the input although the codec is then refused.
  EXPECT_EQ(input.Consumed(), 7u);
}

TEST_F(BuildBodyTest, BodyOfExactlyTheBoundIsAcceptedAndOneMoreRefused) {
  std::string full(kMaxAPIBodyBytes, 'a');
  auto ok = Build({File("full.bin", full), "binary", {}, {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes.size(), kMaxAPIBodyBytes);

  // The file starts at exactly the bound and one byte is appended, so it holds 33554433 bytes.
  std::string path = File("grown.bin", full);
  std::ofstream(path, std::ios::binary | std::ios::app) << 'a';
  EXPECT_EQ(bodyFailure(Build({path, "binary", {}, {}})),
            (Failure{"request_body_too_large", "request body exceeds 32 MiB", 2}));

  full.push_back('a');
  StringInput in(std::move(full));
  EXPECT_EQ(bodyFailure(buildBody(Context::Background(), in, {"-", "binary", {}, {}})),
            (Failure{"request_body_too_large", "request body exceeds 32 MiB", 2}));
  EXPECT_EQ(in.Consumed(), kMaxAPIBodyBytes + 1);  // never read past one extra byte
}

TEST_F(BuildBodyTest, EndlessFilesAreReadOnlyUpToTheBound) {
  // A device reports no size and never ends: the bounded read stops it.
  EXPECT_EQ(bodyFailure(Build({"", "multipart", {}, {"f=/dev/zero"}})),
            (Failure{"request_body_too_large", "multipart body exceeds 32 MiB", 2}));
  // The same device through the body input takes the other read path and is reported as the
  // request body, not the multipart body.
  EXPECT_EQ(bodyFailure(Build({"/dev/zero", "binary", {}, {}})),
            (Failure{"request_body_too_large", "request body exceeds 32 MiB", 2}));
}

TEST_F(BuildBodyTest, MultipartBoundCountsEverythingWrittenSoFar) {
  // Two halves of 16777216 bytes add up to exactly the bound, so the files alone would fit. The
  // delimiters and part headers already written shrink the room left for the second file below its
  // size, and that read is refused.
  std::string half = File("half.bin", std::string(kMaxAPIBodyBytes / 2, 'h'));
  EXPECT_EQ(bodyFailure(Build({"", "multipart", {}, {"a=" + half, "b=" + half}})),
            (Failure{"request_body_too_large", "multipart body exceeds 32 MiB", 2}));
}

}  // namespace
}  // namespace quinda::app
