/*
 * Tests rendering_for_devices, which chooses GPU or software rendering from the names in a device
 * folder. Only a render node such as renderD128 or renderD129 gives gpu. A missing folder, an
 * empty one, or display entries such as card0 alone give software.
 */
#include "platform/shell/rendering.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellaro::shell {
namespace {

namespace stdfs = std::filesystem;

TEST(RenderingTest, OnlyARenderNodeMeansAGpu) {
  std::string pattern = (stdfs::temp_directory_path() / "pellaro-dri-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const stdfs::path root = pattern;
  struct Case {
    const char* name;
    std::vector<std::string> devices;  // empty names a folder that does not exist
    Rendering expected;
  };
  const Case cases[] = {
      {"no folder", {}, Rendering::software},
      {"empty folder", {"."}, Rendering::software},
      {"display only", {"card0", "by-path"}, Rendering::software},
      {"gpu", {"card0", "renderD128"}, Rendering::gpu},
      {"second gpu only renders", {"card1", "renderD129"}, Rendering::gpu},
  };
  for (const Case& c : cases) {
    const stdfs::path folder = root / c.name;
    // The folder is created inside this loop, so a case with no devices leaves it absent.
    for (const std::string& device : c.devices) {
      stdfs::create_directories(folder);
      // "." makes the folder but no file; put writes one byte so the device name exists as a file.
      if (device != ".") std::ofstream(folder / device).put('\0');
    }
    EXPECT_EQ(rendering_for_devices(folder), c.expected) << c.name;
  }
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace pellaro::shell
