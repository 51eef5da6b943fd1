/*
 * Builds and takes apart length-prefixed JSON frames. On the way out a record is serialised and
 * put behind its length; on the way in one whole frame is read from a stream, then its length is
 * checked again, its payload parsed strictly and its top-level members matched against a required
 * list. The functions share no state, and each decoding step calls the one before it, so a buffer
 * from any source gets the full check.
 */
#include "internal/maintenance/frame.hpp"

#include <cstdint>

#include "internal/json/write.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::maintenance {
namespace {

// The caller must supply at least four bytes. Going through unsigned char keeps a byte of 0x80 or
// more from sign-extending over the higher ones; 00 00 01 2c gives 256 + 44 = 300.
uint32_t readPrefix(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// Reads exactly n bytes; a short read or a stream error is a failure.
bool readFull(ByteReader& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    // A read may deliver less than asked, so the loop goes on; zero bytes counts as the end of the
    // stream and would otherwise loop forever.
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

Result<std::string> FramePayloadBytes(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload) return Fail(ErrInvalidRequest());
  std::string out(kFramePrefix, '\0');
  auto n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>((n >> 24) & 0xff);
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
  out.append(payload);
  return out;
}

Result<std::string> EncodeFrame(const json::Value& record) {
  return FramePayloadBytes(json::Write(record));
}

Result<std::string> ReadFrame(ByteReader& in) {
  std::string frame(kFramePrefix, '\0');
  if (!readFull(in, frame.data(), kFramePrefix)) return Fail(ErrInvalidRequest());
  uint32_t n = readPrefix(frame);
  // Checked before the resize, so an announced length cannot grow the buffer beyond 4 + 8192
  // bytes.
  if (n == 0 || n > kMaxFramePayload) return Fail(ErrInvalidRequest());
  frame.resize(kFramePrefix + n);
  if (!readFull(in, frame.data() + kFramePrefix, n)) return Fail(ErrInvalidRequest());
  return frame;
}

Result<std::string_view> FramePayload(std::string_view frame) {
  // This must come first: it guarantees the four bytes readPrefix needs and keeps the subtraction
  // below from wrapping.
  if (frame.size() < kFramePrefix + 1 || frame.size() > kFramePrefix + kMaxFramePayload) {
    return Fail(ErrInvalidRequest());
  }
  if (readPrefix(frame) != frame.size() - kFramePrefix) return Fail(ErrInvalidRequest());
  // The view points into the caller's buffer, which must outlive it.
  return frame.substr(kFramePrefix);
}

Result<json::Value> StrictPayload(std::string_view frame) {
  auto payload = FramePayload(frame);
  if (!payload) return Fail(ErrInvalidRequest());
  // The shared strict reader: 64 KiB cap, UTF-8, no repeated member at any
  // depth, nothing after the value. Members unknown to the record are refused
  // by the record's own binder (StrictFields), which matches names exactly.
  json::Value doc;
  if (!oauthprotocol::StrictDecode(*payload, doc) || !doc.IsObject()) {
    return Fail(ErrInvalidRequest());
  }
  return doc;
}

bool ExactMembers(const json::Value& object, std::span<const std::string_view> required) {
  // With equal counts, distinct required keys and no repeated members, finding every key also
  // proves there is no extra one.
  if (!object.IsObject() || object.Members().size() != required.size()) return false;
  for (std::string_view key : required) {
    const json::Value* v = object.Find(key);
    if (v == nullptr || v->IsNull()) return false;
  }
  return true;
}

Result<json::Value> DecodeFields(std::string_view frame,
                                 std::span<const std::string_view> required) {
  auto doc = StrictPayload(frame);
  if (!doc || !ExactMembers(*doc, required)) return Fail(ErrInvalidRequest());
  return std::move(*doc);
}

}  // namespace quinda::maintenance
