// A whole sign-in in the real launcher, through the sample service (tools/sample-service) on a
// port of its own: the page passes the version gate, the sign-in button asks for a code, the
// launcher opens the link page (a stand-in for xdg-open records the address), the test approves
// the code with the link page's own form post, and the page moves to the signed-in layout. The
// session is kept in a real Secret Service keychain: gnome-keyring-daemon on a private D-Bus
// session, unlocked with a throw-away password. A restart finds the session again, and signing
// out ends it in the page, in profile.json and in the keychain.
#include "sample_session.h"

namespace pellaro::smoke {
namespace {

const std::string settings_item = "//nav//button[normalize-space()='Settings']";
const std::string sign_out_button = "//button[normalize-space()='Sign out']";

class SignInSmoke : public SampleServiceSmoke {};

TEST_F(SignInSmoke, SignsInThroughTheServiceKeepsTheSessionAcrossARestartAndSignsOut) {
  start_session();
  // The gate lets this version through (the service requires it) and nobody is signed in yet.
  json state = wait_for_page_state(offers_sign_in);
  ASSERT_TRUE(offers_sign_in(state)) << state.dump();
  ASSERT_TRUE(click(sign_in_button));

  state = wait_for_page_state([](const json& s) { return s["code"].get<std::string>().size() == 6; });
  const std::string code = state["code"];
  ASSERT_EQ(code.size(), 6u) << state.dump();
  ASSERT_TRUE(wait_until([&] { return !read_text(opened_file()).empty(); })) << "the link page was not opened";
  EXPECT_EQ(read_text(opened_file()), service_->origin() + "/link?code=" + code + "\n");

  ASSERT_EQ(service_->approve(code), 200);
  state = wait_for_page_state([](const json& s) { return signed_in(s) || shows_error(s); });
  ASSERT_EQ(state["account"], "sample") << state.dump();
  EXPECT_NE(read_text(profile_file()).find("\"username\": \"sample\""), std::string::npos);
  EXPECT_EQ(keyring_->app_token_items(), 1);

  // A new launcher on the same data folder and keychain is still signed in; it has checked the
  // session with the service, which still accepts the token.
  end_session();
  start_session();
  state = wait_for_page_state([](const json& s) { return signed_in(s) || offers_sign_in(s); });
  ASSERT_EQ(state["account"], "sample") << state.dump();

  ASSERT_TRUE(click(settings_item));
  ASSERT_TRUE(click(sign_out_button));
  state = wait_for_page_state(offers_sign_in);
  EXPECT_TRUE(offers_sign_in(state)) << state.dump();
  EXPECT_FALSE(fs::exists(profile_file()));
  EXPECT_EQ(keyring_->app_token_items(), 0);
}

}  // namespace
}  // namespace pellaro::smoke
