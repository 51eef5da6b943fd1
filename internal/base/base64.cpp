/*
 * Encodes and decodes base64 through one shared encoder and one shared decoder; the public
 * functions only choose the alphabet and whether padding applies. Decoding looks each character up
 * in a table built from the same alphabet string the encoder indexes, so the two directions cannot
 * drift apart.
 */
#include "internal/base/base64.hpp"

#include <array>
#include <cstdint>

namespace quinda::base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise sign-extend
    // over its neighbours' bits.
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint32_t(uint8_t(in[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[uint8_t(alphabet[i])] = int8_t(i);
  return t;
}

std::optional<std::string> decode(std::string_view in, const std::array<int8_t, 256>& t,
                                  bool padded) {
  std::size_t len = in.size();
  if (padded) {
    if (len % 4 != 0) return std::nullopt;
    if (len >= 1 && in[len - 1] == '=') --len;
    // A second '=' is dropped only after a first: "Zg==" shrinks to 2 characters, while "Z==="
    // keeps an '=' that the table refuses.
    if (len >= 1 && in[len - 1] == '=' && len + 1 == in.size()) --len;
  }
  // A single left-over character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int8_t v = t[uint8_t(in[i])];
    if (v < 0) return std::nullopt;
    // "Zg" gives 25 and 32, so acc is 1632 with 12 bits; shifting by 4 yields 102, 'f'. Older bits
    // may fall off the top, as they are already written out.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string StdEncode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}
std::string UrlEncode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

std::optional<std::string> StdDecode(std::string_view text) {
  static const auto t = table(kStd);
  return decode(text, t, true);
}

std::optional<std::string> UrlDecode(std::string_view text) {
  static const auto t = table(kUrl);
  return decode(text, t, false);
}

}  // namespace quinda::base64
