#pragma once
// An incremental SHA-256 over OpenSSL's EVP interface (which picks the processor's SHA
// instructions where there are any). Movable, so a download can carry its state along.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

namespace pellaro {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();  // a fresh state; aborts only when OpenSSL cannot allocate
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the state itself goes on unchanged.
  Digest digest() const;
  // The digest as 64 lower-case hexadecimal characters.
  std::string hex_digest() const;

 private:
  evp_md_ctx_st* context_ = nullptr;
};

// A SHA-256 fed by one thread and computed on a second one, so that hashing a download overlaps
// receiving and writing it (on a processor without SHA instructions hashing is the slowest part).
// update() copies the bytes into chunks of 1 MiB and hands full chunks over; at most 8 chunks
// wait, after which update() waits for the hashing thread. When no thread can be started, the
// bytes are hashed in the caller's thread instead. One feeding thread at a time.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(Sha256 state = Sha256());
  ~BackgroundSha256();  // drops what is not hashed yet
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // The state over every byte given so far; waits until they are all hashed. Valid until the
  // next update() or reset().
  const Sha256& state();
  // Drops the bytes given so far and goes on from `state`.
  void reset(Sha256 state = Sha256());

 private:
  using Chunk = std::unique_ptr<std::string>;
  Chunk take_free_chunk();
  void hand_over_current();
  void wait_until_hashed();
  void run();

  Sha256 state_;          // touched by the hashing thread while chunks are queued or in hand
  Chunk current_;         // being filled by update()
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queued_;
  std::vector<Chunk> free_;
  std::size_t chunks_made_ = 0;
  bool hashing_ = false;  // the hashing thread holds a chunk
  bool stopping_ = false;
  std::thread worker_;    // last: starts once everything above exists
};

}  // namespace pellaro
