// The launcher update the sample service can offer: its version answer, its installer, and the
// stand-in program inside that installer.
#include "launcher_update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "authority.h"
#include "digest.h"
#include "platform/disk_image_commands.h"
#include "sample_service.h"
#include "server.h"
#include "support/update_fixtures.h"

namespace pellaro::sample {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every version listed breaks the plain form in one way: it is empty, or has a blank, a slash, a
// quote or a shell substitution. make_launcher_update must refuse each one. The version text ends
// up in the installer's download path, as the next test shows.
TEST(LauncherUpdateTest, RefusesVersionsThatAreNotPlain) {
  testing::TempFolder dir{"sample-update"};
  for (const char* version : {"", "1.0 beta", "1.0/2", "1'0", "$(x)"}) {
    EXPECT_FALSE(make_launcher_update(version, dir / "update").ok()) << version;
  }
}

TEST(LauncherUpdateTest, OffersAnInstallerWhoseProgramSaysItsVersion) {
  // The test needs the disk image tools, so it is skipped rather than failed on a machine without
  // them.
  if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  testing::TempFolder dir{"sample-update"};
  // The dots, dash and underscore in this version show that these characters count as plain.
  auto update = make_launcher_update("2.0.1-rc_1", dir / "update");
  ASSERT_TRUE(update.ok()) << update.error();
  SampleService service({.required_version = "1.0.9", .launcher_update = *update});

  const Reply version = service.handle({"GET", "/api/apps/pellaro-desktop/version.php", {}, "", std::nullopt});
  ASSERT_EQ(version.status, 200);
  // Both sides are parsed before they are compared, so key order and spacing do not matter. The
  // size and digest come from the update itself, so the answer has to describe the very installer
  // it serves.
  EXPECT_EQ(json::parse(version.body), json::parse(R"({"latest_version":"2.0.1-rc_1","downloads":{"macos":{"url":
      "/files/PellaroDesktop_v2.0.1-rc_1.dmg","size":)" + std::to_string(update->installer->size()) +
                                                   R"(,"sha256":")" + update->sha256 + R"("}}})"));

  const Reply installer = service.handle({"GET", "/files/PellaroDesktop_v2.0.1-rc_1.dmg", {}, "", std::nullopt});
  ASSERT_EQ(installer.status, 200);
  // The served bytes must hash to the digest the version answer advertised.
  EXPECT_EQ(sha256_hex(installer.payload()), update->sha256);

  // The image is what the launcher's update attaches: a Pellaro.app whose program runs.
  const fs::path image = dir / "i.dmg", mount = dir / "i.mount";
  testing::write_file(image, installer.payload());
  fs::create_directory(mount);
  // The image is attached with the Linux commands, built around the fusermount that was found.
  platform::ToolDiskImages images(platform::linux_disk_image_commands(platform::find_fusermount()));
  ASSERT_TRUE(images.attach(image, mount).ok());
  const fs::path program = testing::bundle_program(mount / "Pellaro.app");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const fs::path said = dir / "said.txt";
  // The program runs without a DISPLAY variable, with its standard output sent to said.txt. A zero
  // from system means the shell reported success.
  const bool ran = std::system(("env -u DISPLAY " + program.string() + " > " + said.string()).c_str()) == 0;
  // The image is detached before the checks on the run, so a failed run still leaves nothing
  // mounted.
  images.detach(mount);
  EXPECT_TRUE(ran);
  EXPECT_EQ(testing::read_file(said), "Pellaro 2.0.1-rc_1: installed by the sample service's launcher update.\n");
}

// Held, the installer goes out over HTTPS up to its half and no further until the release file
// appears; then the rest follows and the client has the whole image.
TEST(LauncherUpdateTest, HeldInstallerStopsHalfwayUntilItsFileAppears) {
  if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  testing::TempFolder dir{"sample-update"};
  auto update = make_launcher_update("2.0.1", dir / "update");
  ASSERT_TRUE(update.ok()) << update.error();
  // The authority keeps its state under dir/state. The client at the certificate path below trusts
  // the certificate file from that folder, which lets the server's issued identity pass
  // verification.
  auto authority = Authority::open_or_create(dir / "state");
  ASSERT_TRUE(authority) << authority.error();
  auto identity = authority->issue_server_identity();
  ASSERT_TRUE(identity) << identity.error();
  const fs::path release = dir / "release";
  SampleService service({.required_version = "1.0.9", .launcher_update = *update, .hold_update_until = release});
  // Port 0 lets the system choose a free port, which is read back through port().
  auto server = Server::bind(service, *identity, 0);
  ASSERT_TRUE(server) << server.error();
  // The server runs on its own thread. The wait on running() keeps the client from connecting
  // before the listener is up.
  std::thread serving([&] { (*server)->run(); });
  while (!(*server)->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  httplib::SSLClient client("127.0.0.1", (*server)->port());
  client.set_ca_cert_path((dir / "state" / authority_certificate_file).string());
  client.enable_server_certificate_verification(true);
  // Integer division, so an installer of 1001 bytes gives a half of 500.
  const std::size_t half = update->installer->size() / 2;
  std::string received;
  std::size_t received_before_release = 0;
  // The receiver counts the bytes as chunks arrive. At the first chunk that brings the total to
  // half or more, it records the total and creates the release file, which lets the held server
  // send the rest.
  auto answer = client.Get(update->download_path, [&](const char* data, std::size_t length) {
    received.append(data, length);
    if (received.size() >= half && !fs::exists(release)) {
      received_before_release = received.size();
      testing::write_file(release, "");
    }
    return true;
  });
  (*server)->stop();
  serving.join();

  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  // The total must equal half exactly: a larger number would mean the server sent past the half
  // before the release file existed.
  EXPECT_EQ(received_before_release, half);
  // After the release, the client must hold the whole installer byte for byte.
  EXPECT_TRUE(received == *update->installer);
}

}  // namespace
}  // namespace pellaro::sample
