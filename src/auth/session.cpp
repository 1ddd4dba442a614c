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

void clear_stores(const AppContext& context) {
  // Each step runs whatever became of the one before: a sign-out must leave as little as it can.
  if (auto entry = app_token_entry(context.keychain)) (void)entry->remove();
  if (!context.data_dir) return;
  if (auto path = profile_path(*context.data_dir)) (void)fs::remove_file(*path);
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
  auto held = hold_stored_session();
  clear_stores(context);
}

void clear_refused_session(const AppContext& context, std::optional<std::string_view> session_token) {
  auto held = hold_stored_session();
  // Only a readable token other than the refused session's is a newer session; no token, or one
  // that cannot be read, leaves nothing worth keeping, as clear_session would find it.
  if (auto stored = read_app_token(context); stored && *stored != session_token) return;
  clear_stores(context);
}

std::unique_lock<std::mutex> hold_stored_session() {
  static std::mutex stored_session;
  return std::unique_lock(stored_session);
}

}  // namespace pellaro
