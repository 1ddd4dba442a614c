/*
 * Wraps an OpenSSL digest context as a movable SHA-256 state, and runs such a state on a worker
 * thread fed through a small pool of reusable buffers. The feeding thread copies bytes into
 * current_ and queues each full chunk under mutex_. The worker pops a chunk, hashes it with the
 * lock released, and returns it to free_. One condition variable signals every change in either
 * direction. state() and reset() wait until the worker holds no chunk, because the worker writes
 * state_ while it holds one.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace pellaro {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check, self-assignment would free the very context it is about to take.
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::digest() const {
  // Finishing consumes a state, so finish a copy and keep this one going.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, context_) != 1) std::abort();
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Sha256::hex_digest() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // High nibble first: 0xA5 gives "a5", so the 32 bytes give 64 characters.
  for (std::uint8_t byte : digest()) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

namespace {

// At most 8 chunks of 1 MiB are ever allocated, counting the one being filled and the one being
// hashed; once all are in use, update() blocks in take_free_chunk().
constexpr std::size_t chunk_size = 1 << 20;
constexpr std::size_t max_chunks = 8;

}  // namespace

// If the thread cannot be created, worker_ stays unjoinable, and every method checks that to
// choose the inline path.
BackgroundSha256::BackgroundSha256(Sha256 state) : state_(std::move(state)) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: update() hashes in the caller's thread.
  }
}

BackgroundSha256::~BackgroundSha256() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued chunks are dropped, so the worker stops after at most the chunk it already holds.
    queued_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha256::update(std::string_view bytes) {
  if (!worker_.joinable()) {
    state_.update(bytes);
    return;
  }
  // Example: 1.5 MiB given to an empty current_ fills and queues one chunk, leaving 0.5 MiB in a
  // new chunk until more bytes arrive or state() flushes it.
  while (!bytes.empty()) {
    if (!current_) current_ = take_free_chunk();
    std::size_t piece = std::min(chunk_size - current_->size(), bytes.size());
    current_->append(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    if (current_->size() == chunk_size) hand_over_current();
  }
}

const Sha256& BackgroundSha256::state() {
  wait_until_hashed();
  return state_;
}

void BackgroundSha256::reset(Sha256 state) {
  {
    std::unique_lock lock(mutex_);
    while (!queued_.empty()) {
      free_.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    // Queued chunks go back to free_ first; then the chunk in hand must finish, since it would
    // otherwise feed state_ after the replacement.
    changed_.wait(lock, [&] { return !hashing_; });
  }
  if (current_) current_->clear();
  state_ = std::move(state);
}

BackgroundSha256::Chunk BackgroundSha256::take_free_chunk() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty() || chunks_made_ < max_chunks; });
  if (free_.empty()) {
    ++chunks_made_;
    auto chunk = std::make_unique<std::string>();
    chunk->reserve(chunk_size);
    return chunk;
  }
  Chunk chunk = std::move(free_.back());
  free_.pop_back();
  chunk->clear();
  return chunk;
}

void BackgroundSha256::hand_over_current() {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(current_));
  }
  changed_.notify_all();
}

void BackgroundSha256::wait_until_hashed() {
  if (current_ && !current_->empty()) {
    if (worker_.joinable()) {
      hand_over_current();
    } else {
      state_.update(*current_);
      current_->clear();
    }
  }
  std::unique_lock lock(mutex_);
  // An empty queue alone is not enough, because run() pops a chunk before it hashes it.
  changed_.wait(lock, [&] { return queued_.empty() && !hashing_; });
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    Chunk chunk = std::move(queued_.front());
    queued_.pop_front();
    hashing_ = true;
    lock.unlock();
    state_.update(*chunk);
    lock.lock();
    hashing_ = false;
    free_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

}  // namespace pellaro
