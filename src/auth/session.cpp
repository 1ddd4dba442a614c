#include "auth/session.h"

#include "auth/profile.h"
#include "auth/token_entry.h"
#include "core/fs.h"

namespace pellaro {

namespace {

AppError read_error(const KeychainFailure& failure) {
  if (failure.kind == KeychainFailure::Kind::no_item) return make_error("signed_out", "Sign in to continue.");
  return make_error("keychain", "The system keychain is unavailable: " + failure.description);
}

}  // namespace

Result<std::string> read_app_token(const AppContext& context) {
  auto entry = app_token_entry(context.keychain);
  if (!entry) return fail(read_error(entry.error()));
  auto token = entry->read();
  if (!token) return fail(read_error(token.error()));
  return std::move(token).value();
}

void clear_session(const AppContext& context) {
  // Each step runs whatever became of the one before: a sign-out must leave as little as it can.
  if (auto entry = app_token_entry(context.keychain)) (void)entry->remove();
  if (!context.data_dir) return;
  if (auto path = profile_path(*context.data_dir)) (void)fs::remove_file(*path);
}

}  // namespace pellaro
