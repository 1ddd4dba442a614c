/*
 * Receives the body of one ranged request and turns it into staged files, one group entry at a
 * time. feed runs a phase machine. With no current entry it skips to the next entry's local header
 * and calls start_entry to prepare the staged place. take_header gathers the fixed header across
 * blocks and works out where the data starts. take_data passes the compressed bytes to the
 * inflater, whose sink writes through a StagedFileWriter or collects a link's text. After the
 * trailer skip, finish_entry checks the result and reports the entry. pos_ must advance with every
 * byte consumed, because every phase decision compares it with archive offsets.
 */
#include "delta/group_receiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/remote_directory.h"
#include "games/launch.h"
#include "zip/records.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace pellaro {
namespace {

AppError corrupted_error() { return make_error("corrupted", std::string(delta_messages::corrupted)); }

}  // namespace

// Loops because write may take fewer bytes than asked. A write of zero bytes is recorded as EIO,
// so error() is never 0 after a failure.
bool StagedFileWriter::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;  // an interrupted write is simply retried
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Example: with 6000 bytes buffered, a 3000-byte piece exceeds 8192, so the 6000 are flushed first
// and the 3000 become the new buffer. A 10000-byte piece would go straight to disk after the
// flush, so the bytes keep their order.
bool StagedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= capacity) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (!flush()) return false;
  if (bytes.size() >= capacity) return write_through(bytes);
  buffer_.assign(bytes.begin(), bytes.end());
  return true;
}

// The buffer is emptied even when the write fails, so a later flush never writes the same bytes
// twice; the cause stays in error_.
bool StagedFileWriter::flush() {
  bool written = write_through(buffer_);
  buffer_.clear();
  return written;
}

GroupReceiver::GroupReceiver(const std::vector<DeltaEntry>& entries,
                             const std::vector<std::size_t>& group, std::uint64_t body_start,
                             zip::Destination& staging, zip::PushInflater& inflater,
                             std::function<void(std::size_t)> on_fetched)
    : entries_(entries), group_(group), staging_(staging), inflater_(inflater),
      on_fetched_(std::move(on_fetched)), pos_(body_start) {}

// Drops at most `count` bytes, fewer when the block is shorter; callers compare pos_ with their
// target afterwards to see whether it was reached.
void GroupReceiver::skip(std::span<const std::uint8_t>& block, std::uint64_t count) {
  auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
  block = block.subspan(taken);
  pos_ += taken;
}

// Each pass either consumes bytes and moves to the next phase or returns because the block ran out
// partway through a phase.
Result<void> GroupReceiver::feed(std::span<const std::uint8_t> block) {
  for (;;) {
    if (!current_) {
      if (next_ == group_.size()) return {};  // whatever follows the group's last entry
      const DeltaEntry& entry = entry_at(next_);
      if (pos_ < entry.local_header_offset) skip(block, entry.local_header_offset - pos_);
      if (pos_ < entry.local_header_offset) return {};
      // Being past the header means the header's bytes were never seen, as when the previous
      // entry's range runs over this one.
      if (pos_ > entry.local_header_offset) return fail(corrupted_error());
      PELLARO_TRY_VOID(start_entry());
    }
    const DeltaEntry& entry = entry_at(*current_);
    switch (phase_) {
      case Phase::header:
        PELLARO_TRY_VOID(take_header(block));
        // The header is still incomplete, so the block has been used up.
        if (phase_ == Phase::header) return {};
        break;
      case Phase::header_rest:
        // Skips the name and extra field between the fixed header and the data.
        skip(block, data_start_ - pos_);
        if (pos_ < data_start_) return {};
        phase_ = Phase::data;
        data_left_ = entry.compressed_size;
        break;
      case Phase::data:
        PELLARO_TRY_VOID(take_data(block));
        if (data_left_ > 0) return {};
        phase_ = Phase::trailer;
        break;
      case Phase::trailer:
        // Skips whatever follows the data, such as a data descriptor, up to the range's end.
        skip(block, entry.data_end - pos_);
        if (pos_ < entry.data_end) return {};
        PELLARO_TRY_VOID(finish_entry());
        break;
    }
  }
}

Result<void> GroupReceiver::start_entry() {
  const DeltaEntry& entry = entry_at(next_);
  current_ = next_++;
  phase_ = Phase::header;
  header_.clear();
  link_text_.clear();
  // The range must hold at least a local header; anything else is not an entry that can arrive.
  if (!entry.range_holds_header()) return fail(corrupted_error());

  zip::Names names = entry.path;
  auto parent = staging_.create_folder(names.first(names.size() - 1));
  if (!parent) return fail(file_op_error(parent.error()));
  // Whatever stood there from an earlier run, a folder of an older layout included.
  if (auto removed = staging_.remove(names); !removed) (void)staging_.remove_tree(names);
  // A file gets a writer; a link only collects text. A link longer than PATH_MAX is refused before
  // any of its bytes arrive.
  if (!entry.is_symlink()) {
    auto created = staging_.create_file(names);
    if (!created) return fail(file_op_error(created.error()));
    file_.emplace(std::move(**created));
  } else if (entry.uncompressed_size > PATH_MAX) {
    return fail(file_op_error_errno(ENAMETOOLONG));
  }
  if (entry.method != zip::method_stored && entry.method != zip::method_deflated)
    return fail(delta_unsupported(delta_messages::unknown_compression));
  return {};
}

Result<void> GroupReceiver::take_header(std::span<const std::uint8_t>& block) {
  const DeltaEntry& entry = entry_at(*current_);
  // Example: with a 30-byte fixed part, 12 bytes already gathered and a 100-byte block, 18 bytes
  // are taken and 82 remain for the next phases.
  auto wanted = std::min<std::size_t>(zip::local_header_size - header_.size(), block.size());
  header_.insert(header_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(wanted));
  skip(block, wanted);
  if (header_.size() < zip::local_header_size) return {};
  auto header = zip::read_local_header(header_);
  if (!header) return fail(corrupted_error());
  // The data must end inside the entry's range; sums here cannot wrap past 2^64 with 16-bit
  // lengths and an offset below the range's end.
  data_start_ = entry.local_header_offset + header->data_start();
  if (data_start_ > entry.data_end || entry.compressed_size > entry.data_end - data_start_)
    return fail(corrupted_error());
  // Started for each entry with the expected size and CRC-32, so that finish can check both.
  inflater_.begin(entry.method, entry.uncompressed_size, entry.crc32);
  phase_ = Phase::header_rest;
  return {};
}

// A false return makes the inflater report Fault::sink, which take_data and finish_file turn into
// a file error from error().
bool GroupReceiver::sink(std::span<const std::uint8_t> piece) {
  if (file_) return file_->write(piece);
  link_text_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return true;
}

Result<void> GroupReceiver::take_data(std::span<const std::uint8_t>& block) {
  // Capped at data_left_, so the trailer or the next entry is never fed to the inflater.
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, block.size()));
  auto fed = inflater_.feed(block.first(length), [this](auto piece) { return sink(piece); });
  if (!fed) {
    if (fed.error() == zip::PushInflater::Fault::sink) return fail(file_op_error_errno(file_->error()));
    return fail(corrupted_error());
  }
  skip(block, length);
  data_left_ -= length;
  return {};
}

Result<void> GroupReceiver::finish_entry() {
  const DeltaEntry& entry = entry_at(*current_);
  auto finished = entry.is_symlink() ? finish_link(entry) : finish_file(entry);
  if (!finished) return finished;
  // Reports the index into entries, not the position in the group. current_ is cleared first, so
  // complete() already holds when the callback runs for the last entry.
  std::size_t index = group_[*current_];
  current_.reset();
  on_fetched_(index);
  return {};
}

// The link is made only after the inflater confirms size and CRC-32, so damaged text never becomes
// a link.
Result<void> GroupReceiver::finish_link(const DeltaEntry& entry) {
  // A deflated link is decoded like any file before its CRC-32 is compared.
  auto ended = inflater_.finish([this](auto piece) { return sink(piece); });
  if (!ended) return fail(corrupted_error());
  auto created = staging_.create_symlink(entry.path, decode_utf8_lossy(link_text_));
  if (!created) return fail(file_op_error(created.error()));
  return {};
}

Result<void> GroupReceiver::finish_file(const DeltaEntry& entry) {
  // Sink failures are reported as file errors and decode failures as corruption. A damaged file is
  // closed and removed so that no later run reuses it.
  auto ended = inflater_.finish([this](auto piece) { return sink(piece); });
  if (!ended && ended.error() == zip::PushInflater::Fault::sink)
    return fail(file_op_error_errno(file_->error()));
  if (ended && !file_->flush()) return fail(file_op_error_errno(file_->error()));
  if (!ended) {
    file_.reset();
    (void)staging_.remove(entry.path);
    return fail(corrupted_error());
  }
  // Written out while the rest arrives, the file leaves little for the flush after the moves.
  fs::start_write_out(file_->fd(), staging_.path_of(entry.path));
  // Example: a Unix mode of 0755 keeps its execute bits and gives 0755, while 0600 gives 0644.
  // Entries not made on Unix always get 0644.
  std::uint32_t mode = entry.made_on_unix ? ((entry.unix_mode & 0111) | 0644) : 0644;
  int error = ::fchmod(file_->fd(), mode) == 0 ? 0 : errno;
  if (error != 0) return fail(file_op_error_errno(error));
  if (auto closed = file_->file().close()) return fail(file_op_error(closed));
  file_.reset();
  PELLARO_TRY_VOID(ensure_executable(staging_.path_of(entry.path)));
  return {};
}

// current_ and next_ are left as they are, so complete() stays false for the group.
void GroupReceiver::abandon() {
  file_.reset();
  link_text_.clear();
}

}  // namespace pellaro
