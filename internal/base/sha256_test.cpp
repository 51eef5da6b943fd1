/*
 * Checks SHA-256 against known digests, then uses the one-shot functions as the reference for the
 * incremental hasher. Each hasher is finished once, so the raw and hexadecimal endings are tried
 * on separate ones.
 */
#include "internal/base/sha256.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quinda::sha256 {
namespace {

// Formats the raw digest without the hex helper that HexDigest relies on, so a fault there cannot
// hide.
std::string hexOf(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The FIPS 180-2 examples, the digest of nothing, and bytes that are not text.
TEST(SHA256, KnownDigests) {
  struct Case {
    std::string bytes, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexDigest(c.bytes), c.hex);
    std::string raw = Digest(c.bytes);
    EXPECT_EQ(raw.size(), kDigestSize);
    EXPECT_EQ(hexOf(raw), c.hex);
  }
}

TEST(SHA256, StreamingMatchesOneShotWhateverThePieces) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string want = HexDigest(data);
  // SHA-256 works on 64-byte blocks: pieces of 63 straddle their borders, pieces of 64 meet them
  // exactly, and 1000 bytes leave a partial block of 40.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, data.size()}) {
    SCOPED_TRACE(piece);
    Hasher h;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      h.Update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(h.HexDigest(), want);
  }
  Hasher raw;
  raw.Update(data);
  EXPECT_EQ(raw.Digest(), Digest(data));
  // A hasher never updated must still give the digest of empty input.
  Hasher none;
  EXPECT_EQ(none.HexDigest(), HexDigest(""));
}

}  // namespace
}  // namespace quinda::sha256
