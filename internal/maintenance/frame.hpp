// The length-prefixed frames spoken between quinda and quinda-maintenance.
//
// A frame is a 4-byte big-endian length N (1 to 8192) and N bytes of one
// compact JSON object. Every failure here is ErrInvalidRequest().
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/maintenance/stream.hpp"

namespace quinda::maintenance {

inline constexpr std::size_t kMaxFramePayload = 8192;
inline constexpr std::size_t kFramePrefix = 4;

// Writes the record compactly (members in record order) behind its length.
Result<std::string> EncodeFrame(const json::Value& record);

// Frames an already serialised payload (1 to 8192 bytes).
Result<std::string> FramePayloadBytes(std::string_view payload);

// Reads exactly one frame and returns prefix and payload together. Consumes
// nothing beyond the announced length, so a second frame may follow on the
// same stream; an out-of-range length is refused before the payload is read.
Result<std::string> ReadFrame(ByteReader& in);

// The frame check: the buffer is exactly one frame; yields its payload.
Result<std::string_view> FramePayload(std::string_view frame);

// Frame check and strict JSON parsing of the payload (64 KiB cap, UTF-8, no
// duplicate member at any depth, no trailing data); the payload must be an object.
Result<json::Value> StrictPayload(std::string_view frame);

// Exactly as many top-level members as keys, each key present and not null.
bool ExactMembers(const json::Value& object, std::span<const std::string_view> required);

// The strict decoding step shared by every record decoder: frame check,
// strict JSON (64 KiB cap, UTF-8, no duplicate member at any depth, no
// trailing data), one object with exactly the required top-level members,
// none of them null. Returns the object for the record's own binder, which
// refuses members the record does not declare at any depth.
Result<json::Value> DecodeFields(std::string_view frame,
                                 std::span<const std::string_view> required);

}  // namespace quinda::maintenance
