/*
 * Checks that PageAlignedBytes keeps its data on a page boundary whether it was made with a size
 * and fill byte, grown by resize, copied or moved, for sizes below, just past and well beyond one
 * page. page_size() must match sysconf(_SC_PAGESIZE).
 */
#include "core/page_aligned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>
#include <utility>

namespace pellaro {
namespace {

bool starts_on_page(const PageAlignedBytes& bytes) {
  // The address modulo the page size is zero exactly when the buffer starts on a page.
  return reinterpret_cast<std::uintptr_t>(bytes.data()) % page_size() == 0;
}

TEST(PageAlignedBytes, StartOnAPageWhateverTheirSizeAndHowTheyGotIt) {
  EXPECT_EQ(page_size(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  for (std::size_t size : {std::size_t{1}, std::size_t{17}, page_size() + 1, std::size_t{1} << 20}) {
    PageAlignedBytes made(size, 0x5a);
    EXPECT_EQ(made.size(), size);
    EXPECT_TRUE(starts_on_page(made)) << "made with " << size << " bytes";

    PageAlignedBytes grown;
    grown.resize(size);
    // Growing from size to 2 * size + 3 must keep the buffer aligned as well.
    grown.resize(2 * size + 3);
    EXPECT_TRUE(starts_on_page(grown)) << "grown to " << 2 * size + 3;

    PageAlignedBytes copied = made;
    EXPECT_TRUE(starts_on_page(copied)) << "copied, " << size;
    // The copy must hold equal bytes, not only an aligned buffer.
    EXPECT_EQ(copied, made);
    PageAlignedBytes moved = std::move(copied);
    EXPECT_TRUE(starts_on_page(moved)) << "moved, " << size;
    EXPECT_EQ(moved.size(), size);
  }
}

}  // namespace
}  // namespace pellaro
