#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_bytes.h"

namespace pellaro {
namespace {

using testing::noise;
using testing::sha256_hex;

constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(BackgroundSha256, GivesTheDigestOfEverythingFedInAnyPieces) {
  const std::string big = noise((12u << 20) + 7, 1);  // more than the chunks that may wait at once
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece;
  } cases[] = {
      {"nothing", "", 1},
      {"abc", "abc", 1},
      {"one piece across chunks", big, big.size()},
      {"download-sized blocks", big, 16 * 1024},
      {"whole chunks", big.substr(0, 4u << 20), 1u << 20},
      {"pieces that straddle chunks", big, 1000003},
  };
  for (const auto& c : cases) {
    BackgroundSha256 hash;
    for (std::size_t at = 0; at < c.data.size(); at += c.piece)
      hash.update(std::string_view(c.data).substr(at, c.piece));
    EXPECT_EQ(hash.state().hex_digest(), sha256_hex(c.data)) << c.what;
  }
  BackgroundSha256 abc;
  abc.update("abc");
  EXPECT_EQ(abc.state().hex_digest(), abc_digest);
}

TEST(BackgroundSha256, GoesOnAfterAReadingOfItsState) {
  const std::string data = noise(3u << 20, 2);
  BackgroundSha256 hash;
  hash.update(std::string_view(data).substr(0, 1500000));
  EXPECT_EQ(hash.state().hex_digest(), sha256_hex(std::string_view(data).substr(0, 1500000)));
  hash.update(std::string_view(data).substr(1500000));
  EXPECT_EQ(hash.state().hex_digest(), sha256_hex(data));
}

TEST(BackgroundSha256, StartsFromAGivenStateAndResetDropsWhatWasFed) {
  Sha256 kept;
  kept.update("ab");
  BackgroundSha256 resumed(std::move(kept));
  resumed.update("c");
  EXPECT_EQ(resumed.state().hex_digest(), abc_digest);

  // Bytes still queued for hashing when the download starts over must not count.
  BackgroundSha256 restarted;
  restarted.update(noise(5u << 20, 3));
  restarted.reset();
  restarted.update("abc");
  EXPECT_EQ(restarted.state().hex_digest(), abc_digest);

  Sha256 partial;
  partial.update("a");
  restarted.update(noise(100, 4));
  restarted.reset(std::move(partial));
  restarted.update("bc");
  EXPECT_EQ(restarted.state().hex_digest(), abc_digest);
}

}  // namespace
}  // namespace pellaro
