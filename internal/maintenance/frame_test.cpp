/*
 * Exercises frames, a four-byte big-endian length followed by 1 to 8192 payload bytes, in both
 * directions. Tests build them with EncodeFrame from a JSON value or with FramePayloadBytes from
 * raw text, then send them back through ReadFrame, FramePayload or DecodeFields. Raw text is what
 * lets broken JSON reach the decoder, and the reader's position shows how far a refused read had
 * got.
 */
#include "internal/maintenance/frame.hpp"

#include <gtest/gtest.h>

#include <array>

#include "internal/maintenance/errors.hpp"

namespace quinda::maintenance {
namespace {

// Spells n as four big-endian bytes: 8193 is 0x2001 and gives 00 00 20 01.
std::string prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// An object whose compact text is exactly n bytes: {"k":"xxxx..."}.
json::Value objectOfSize(std::size_t n) {
  // The text around the x's takes eight bytes, six before them and two after, so n must be at
  // least 8; below that the unsigned subtraction wraps round.
  json::Value::Object m;
  m.emplace_back("k", json::Value::String(std::string(n - 8, 'x')));
  return json::Value::MakeObject(std::move(m));
}

TEST(Frame, EncodesLengthBigEndianAndReadsBack) {
  auto frame = EncodeFrame(objectOfSize(kMaxFramePayload));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 4 + kMaxFramePayload);
  EXPECT_EQ(frame->substr(0, 4), prefix(8192));
  BufferReader in(*frame);
  auto read = ReadFrame(in);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *frame);
  auto payload = FramePayload(*read);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), kMaxFramePayload);
}

TEST(Frame, EncodeRefusesOversizeAndEmpty) {
  auto big = EncodeFrame(objectOfSize(kMaxFramePayload + 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrInvalidRequest()));
  EXPECT_FALSE(FramePayloadBytes(""));
}

// Consumed tells a refusal on the prefix from one on the payload: 4 means no payload byte was
// taken, while the short payload case uses up all 4 + 2 = 6 bytes. The 8193 case supplies
// everything it announces, so its length alone gets it refused.
TEST(Frame, ReadRefusesBadPrefixWithoutReadingPayload) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t consumed;  // how far the reader may have got
  };
  const std::array cases = {
      Case{"zero length", prefix(0) + "{}", 4},
      Case{"8193 announced", prefix(8193) + std::string(8193, ' '), 4},
      Case{"huge length", prefix(0xffffffff) + "{}", 4},
      Case{"short prefix", std::string("\0\0", 2), 2},
      Case{"short payload", prefix(10) + "{}", 6},
      Case{"empty stream", "", 0},
  };
  for (const auto& c : cases) {
    BufferReader in(c.bytes);
    auto r = ReadFrame(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidRequest())) << c.name;
    EXPECT_EQ(in.Consumed(), c.consumed) << c.name;
  }
}

// The reader has to stop at the end of the first frame, 4 + 7 = 11 bytes in, or it would swallow
// the prefix of the second. At the end of the stream a further read fails instead of giving an
// empty frame.
TEST(Frame, TwoFramesBackToBackReadSeparately) {
  auto a = FramePayloadBytes(R"({"a":1})");
  auto b = FramePayloadBytes(R"({"b":22})");
  ASSERT_TRUE(a && b);
  BufferReader in(*a + *b);
  auto first = ReadFrame(in);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *a);
  EXPECT_EQ(in.Consumed(), a->size());
  auto second = ReadFrame(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *b);
  EXPECT_FALSE(ReadFrame(in));
}

// A reader that hands out one byte per call exercises the short-read loop.
class Trickle final : public ByteReader {
 public:
  explicit Trickle(std::string d) : d_(std::move(d)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Zero bytes means the end of the data; the n == 0 test also keeps the store below from
    // writing into an empty buffer.
    if (pos_ == d_.size() || n == 0) return std::size_t{0};
    *buf = d_[pos_++];
    return std::size_t{1};
  }

 private:
  std::string d_;
  std::size_t pos_ = 0;
};

TEST(Frame, ReadAssemblesPartialReads) {
  auto a = FramePayloadBytes(R"({"x":"y"})");
  Trickle in(*a);
  auto r = ReadFrame(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *a);
}

TEST(Frame, CheckRefusesTrailingByteAndMismatchedPrefix) {
  auto a = FramePayloadBytes(R"({"a":1})");
  EXPECT_TRUE(FramePayload(*a));
  EXPECT_FALSE(FramePayload(*a + "x"));
  EXPECT_FALSE(FramePayload(a->substr(0, a->size() - 1)));
  EXPECT_FALSE(FramePayload(prefix(0)));
  // One byte longer than the largest frame, 4 + 8192 = 8196.
  EXPECT_FALSE(FramePayload(std::string(8197, '\0')));
}

TEST(Frame, DecodeFieldsRules) {
  const std::array<std::string_view, 2> keys = {"a", "b"};
  struct Case {
    const char* payload;
    bool ok;
  };
  const std::array cases = {
      Case{R"({"a":"x","b":1})", true},
      Case{R"({"b":1,"a":"x"})", true},               // order is not checked
      Case{R"({"a":"x","b":null})", false},           // required member null
      Case{R"({"a":"x"})", false},                    // missing member
      Case{R"({"a":"x","b":1,"c":2})", false},        // extra member
      Case{R"({"a":"x","a":"x"})", false},            // duplicate, even with equal values
      Case{R"({"a":"x","b":{"c":1,"c":1}})", false},  // duplicate at depth
      Case{R"({"a":"x","b":1} )", true},              // trailing white space
      Case{R"({"a":"x","b":1}{})", false},            // trailing data
      Case{R"([1,2])", false},                        // not an object
      Case{"{\"a\":\"\xff\",\"b\":1}", false},        // invalid UTF-8
      Case{R"({"a":"x","c":1})", false},              // wrong key, right count
  };
  for (const auto& c : cases) {
    // Framing only adds the length and does not parse, so malformed payloads get as far as
    // DecodeFields.
    auto frame = FramePayloadBytes(c.payload);
    ASSERT_TRUE(frame);
    auto r = DecodeFields(*frame, keys);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.payload;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrInvalidRequest())) << c.payload;
      // The text is the same for every refusal here, so it does not tell which rule failed.
      EXPECT_EQ(r.error().Message(), "invalid maintenance request");
    }
  }
}

}  // namespace
}  // namespace quinda::maintenance
