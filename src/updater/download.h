#pragma once
// Downloading the installer: streamed chunk by chunk into its file and its SHA-256, never held
// whole, with "update-progress" as the bytes arrive, then checked against the announced size and
// digest.
#include <chrono>
#include <filesystem>

#include "core/result.h"
#include "updater/checked_update.h"

namespace pellaro {

struct AppContext;

// "downloading" goes out for the first chunk at once, then at most this often.
inline constexpr std::chrono::milliseconds update_progress_interval{150};

// GETs the installer (no bearer token, no time limit beyond the client's connect time-out) into
// `image`, sends "verifying" when the body has ended, and answers success when the size and the
// SHA-256 (ignoring case) are the announced ones. Failures: `network` or `bad_response` by the
// transport rule, `download_failed` for a status outside 200 to 299, `io` for the file,
// `corrupted` when more bytes arrive than announced (stopped at that chunk; the partial file
// stays) or when the size or digest differ at the end (the file is removed).
Result<void> download_installer(const AppContext& context, const CheckedUpdate& update,
                                const std::filesystem::path& image);

}  // namespace pellaro
