#pragma once
// Turns the body of one ranged request, delivered in blocks of any size, into staged files: for
// each entry of the group it skips to the entry's local header, gathers that header (also across
// blocks), decodes the entry's data into its staged file (or collects a link's text) while
// checking size and CRC-32, and skips to the entry's data end.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "delta/plan.h"
#include "zip/destination.h"
#include "zip/inflate.h"

namespace pellaro {

// A file being written through an 8 KiB buffer; the inflater in front keeps count and CRC-32.
class StagedFileWriter {
 public:
  explicit StagedFileWriter(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(capacity); }
  // False on a failing write; error() tells why.
  bool write(std::span<const std::uint8_t> bytes);
  bool flush();
  int fd() const { return fd_.get(); }
  int error() const { return error_; }
  UniqueFd& file() { return fd_; }

 private:
  static constexpr std::size_t capacity = 8 * 1024;
  bool write_through(std::span<const std::uint8_t> bytes);
  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  int error_ = 0;
};

class GroupReceiver {
 public:
  // `body_start` is the archive offset of the body's first byte. `on_fetched` is told each
  // entry whose staged file is complete and right.
  GroupReceiver(const std::vector<DeltaEntry>& entries, const std::vector<std::size_t>& group,
                std::uint64_t body_start, zip::Destination& staging, zip::PushInflater& inflater,
                std::function<void(std::size_t)> on_fetched);

  // Failures: `corrupted` (bad local header, ranges that do not fit, size, CRC-32 or deflate
  // damage), delta_unsupported (a compression other than stored and deflate), `io`.
  Result<void> feed(std::span<const std::uint8_t> block);

  // Every entry of the group has been finished.
  bool complete() const { return !current_ && next_ == group_.size(); }

  // Closes a file left unfinished by a body that stopped; the group stays incomplete.
  void abandon();

 private:
  enum class Phase { header, header_rest, data, trailer };

  const DeltaEntry& entry_at(std::size_t position) const { return entries_[group_[position]]; }
  void skip(std::span<const std::uint8_t>& block, std::uint64_t count);
  Result<void> start_entry();
  Result<void> take_header(std::span<const std::uint8_t>& block);
  Result<void> take_data(std::span<const std::uint8_t>& block);
  Result<void> finish_entry();
  Result<void> finish_link(const DeltaEntry& entry);
  Result<void> finish_file(const DeltaEntry& entry);
  bool sink(std::span<const std::uint8_t> piece);

  const std::vector<DeltaEntry>& entries_;
  const std::vector<std::size_t>& group_;
  zip::Destination& staging_;
  zip::PushInflater& inflater_;
  std::function<void(std::size_t)> on_fetched_;

  std::uint64_t pos_;              // archive offset of the next body byte
  std::size_t next_ = 0;           // position in the group of the next entry to start
  std::optional<std::size_t> current_;  // position of the entry being received
  Phase phase_ = Phase::header;
  std::vector<std::uint8_t> header_;    // the local header's fixed part, as gathered
  std::uint64_t data_start_ = 0;   // archive offset of the current entry's data
  std::uint64_t data_left_ = 0;    // compressed bytes still to decode
  std::optional<StagedFileWriter> file_;
  std::string link_text_;
};

}  // namespace pellaro
