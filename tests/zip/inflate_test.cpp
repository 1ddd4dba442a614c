/*
 * Checks PushInflater, which is given each entry's method, expected size and CRC by begin, takes
 * its input in blocks through feed, hands each piece of output to a sink callback and ends with
 * finish. A single inflater is reused, so begin is called before every entry. Stored (method 0)
 * and deflated (method 8) input is pushed in blocks from one byte to a megabyte and must come out
 * the same, and each kind of bad input must yield its own Fault.
 */
#include "zip/inflate.h"

#include <gtest/gtest.h>

#include "zip/zip_writer.h"

namespace pellaro::zip {
namespace {

using Fault = PushInflater::Fault;

// Views the string's characters as bytes without copying, so the span is good only while `text`
// lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends numbered lines that repeat every 977 lines until the text reaches `size`; the last line
// usually overshoots, and resize trims it so the length is exact.
std::string pattern(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i % 977) + "\n";
  text.resize(size);
  return text;
}

// Feeds `input` in blocks of `block` bytes and answers the output, or the first fault.
Result<std::string, Fault> push(PushInflater& inflater, const std::string& input, std::size_t block) {
  std::string output;
  // Accepts every piece by returning true; a sink that returns false makes feed fail with
  // Fault::sink, as the last check below shows.
  auto sink = [&](std::span<const std::uint8_t> piece) {
    output.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  for (std::size_t at = 0; at < input.size(); at += block) {
    // The last block takes only what is left: 300000 bytes in blocks of 4096 end with a block of
    // 300000 - 73 * 4096 = 992 bytes.
    auto fed = inflater.feed(bytes_of(input).subspan(at, std::min(block, input.size() - at)), sink);
    if (!fed) return fail(fed.error());
  }
  // finish runs once all blocks are fed, and its fault is answered like a feed fault, so checks
  // that need the whole stream are covered as well.
  auto finished = inflater.finish(sink);
  if (!finished) return fail(finished.error());
  return output;
}

TEST(PushInflater, GivesTheSameDataWhateverTheBlocks) {
  const std::string data = pattern(300000);
  const std::string deflated = zip_writer::deflate_raw(data);
  PushInflater inflater;  // one inflater for every entry in turn
  for (std::uint16_t method : {0, 8}) {
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", blocks of " + std::to_string(block));
      if (method == 0 && block == 1) continue;  // a byte at a time over 300 kB adds nothing for stored data
      inflater.begin(method, data.size(), zip_writer::crc_of(data));
      auto output = push(inflater, method == 8 ? deflated : data, block);
      ASSERT_TRUE(output.ok());
      EXPECT_EQ(*output, data);
      // produced() must count exactly the bytes handed to the sink.
      EXPECT_EQ(inflater.produced(), data.size());
    }
  }
  // An empty deflate stream, with size 0 and CRC 0, which is the CRC-32 of no bytes.
  inflater.begin(8, 0, 0);
  auto empty = push(inflater, zip_writer::deflate_raw(""), 3);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(PushInflater, FailsOnDamageSizeAndChecksum) {
  const std::string data = pattern(50000);
  const std::string deflated = zip_writer::deflate_raw(data);
  const std::uint32_t crc = zip_writer::crc_of(data);
  struct Case {
    const char* name;
    std::uint16_t method;
    std::string input;
    std::uint64_t size;
    std::uint32_t crc;
    Fault fault;
  };
  std::string garbled = deflated;
  garbled[0] = static_cast<char>(0xFF);  // a reserved block type
  // A stream cut in half is reported as damaged, not as a size fault. Sizes one byte off either
  // way, and a CRC with its low bit flipped, each map to their own fault.
  const std::vector<Case> cases = {
      {"damaged stream", 8, garbled, data.size(), crc, Fault::damaged},
      {"stream cut short", 8, deflated.substr(0, deflated.size() / 2), data.size(), crc, Fault::damaged},
      {"deflated output longer than recorded", 8, deflated, data.size() - 1, crc, Fault::size},
      {"deflated output shorter than recorded", 8, deflated, data.size() + 1, crc, Fault::size},
      {"deflated checksum", 8, deflated, data.size(), crc ^ 1, Fault::checksum},
      {"stored longer than recorded", 0, data, data.size() - 1, crc, Fault::size},
      {"stored checksum", 0, data, data.size(), crc ^ 1, Fault::checksum},
  };
  PushInflater inflater;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inflater.begin(c.method, c.size, c.crc);
    auto output = push(inflater, c.input, 1000);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), c.fault);
  }
  inflater.begin(0, 4, zip_writer::crc_of("abcd"));
  // A sink that refuses the first piece makes feed fail at once, before finish.
  auto refused = inflater.feed(bytes_of("abcd"), [](auto) { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Fault::sink);
}

}  // namespace
}  // namespace pellaro::zip
