#include "core/json_read.h"

#include <cctype>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

namespace pellaro::json::detail {
namespace {

// Hands the text to nlohmann's lexer one byte at a time and records how far it has read, so that
// errors found in SAX callbacks (which get no position) can still name a line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *consumed_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** consumed_;
};

// Line and column (both from 1) of the byte at `offset`; an offset at the end of the text names
// the place just after its last byte.
JsonError located(std::string message, std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1, column 2: what";
// the position is given again in our own form, so keep only "what".
std::string complaint_of(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (auto bracket = text.find("] "); text.starts_with("[json.exception.") && bracket != std::string::npos)
    text.erase(0, bracket + 2);
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  return text;
}

}  // namespace

class Reader {
 public:
  Reader(std::string_view text, Target root) : text_(text), root_(root), consumed_(text.data()) {}

  std::optional<JsonError> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      // The lexer would skip a byte-order mark; a document of ours never starts with one.
      return located("unexpected byte-order mark; expected a JSON value", text_, 0);
    }
    CountingIterator first(text_.data(), &consumed_);
    CountingIterator last(text_.data() + text_.size(), &consumed_);
    try {
      if (nlohmann::json::sax_parse(first, last, this)) return std::nullopt;
    } catch (const std::exception& error) {
      return JsonError{error.what(), 0, 0};
    }
    if (!error_) error_ = JsonError{"the JSON reader stopped", 0, 0};
    return error_;
  }

  bool report(std::string message) {
    if (!error_) error_ = located(std::move(message), text_, offending_offset());
    return false;
  }

  // SAX interface.
  bool null() { return value(false, [&](Target t) { return t.codec->null(*this, t.object); }); }
  bool boolean(bool v) {
    return value(false, [&](Target t) { return t.codec->boolean(*this, t.object, v); });
  }
  bool number_integer(std::int64_t v) {
    return value(true, [&](Target t) { return t.codec->integer(*this, t.object, v); });
  }
  bool number_unsigned(std::uint64_t v) {
    return value(true, [&](Target t) { return t.codec->unsigned_integer(*this, t.object, v); });
  }
  bool number_float(double v, const std::string& text) {
    return value(true, [&](Target t) { return t.codec->floating(*this, t.object, v, text); });
  }
  bool string(std::string& v) {
    return value(false, [&](Target t) { return t.codec->string(*this, t.object, v); });
  }
  bool binary(nlohmann::json::binary_t&) { return report("unexpected binary value"); }
  bool start_object(std::size_t) {
    return open([&](Target t) { return t.codec->object(*this, t.object); });
  }
  bool start_array(std::size_t) {
    return open([&](Target t) { return t.codec->array(*this, t.object); });
  }
  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    last_was_number_ = false;
    return frames_.back()->key(*this, name);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
    // `position` counts the bytes the lexer took, end of input counting as one more.
    if (!error_) error_ = located(complaint_of(error), text_, position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  // The byte the current callback is about: the last one read, except after a number, where the
  // lexer has also read the byte that ended it.
  std::size_t offending_offset() const {
    std::size_t read = static_cast<std::size_t>(consumed_ - text_.data());
    if (read == 0) return 0;
    std::size_t offset = read - 1;
    if (last_was_number_ && offset > 0 &&
        !std::isdigit(static_cast<unsigned char>(text_[offset])))
      --offset;
    return offset;
  }

  bool next_target(Target& target) {
    if (frames_.empty()) {
      target = root_;
      return true;
    }
    return frames_.back()->next(*this, target);
  }

  template <class Deliver>
  bool value(bool is_number, Deliver deliver) {
    if (skip_depth_ > 0) return true;
    last_was_number_ = is_number;
    Target target;
    if (!next_target(target)) return false;
    return deliver(target);
  }

  template <class Open>
  bool open(Open open_frame) {
    // Refused here, while reading, so that nothing deeper ever reaches code that walks a value
    // recursively (writing it back, comparing it).
    if (frames_.size() + skip_depth_ >= max_nesting)
      return report("nested more than " + std::to_string(max_nesting) + " levels deep");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    last_was_number_ = false;
    Target target;
    if (!next_target(target)) return false;
    if (target.codec == skip_target().codec) {
      skip_depth_ = 1;
      return true;
    }
    FramePtr frame = open_frame(target);
    if (!frame) return false;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    last_was_number_ = false;
    if (!frames_.back()->finish(*this)) return false;
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  Target root_;
  const char* consumed_;
  bool last_was_number_ = false;
  std::size_t skip_depth_ = 0;  // > 0 while inside a container that is being skipped
  std::vector<FramePtr> frames_;
  std::optional<JsonError> error_;
};

namespace {

std::string quoted_number(std::string_view kind, const std::string& text) {
  return std::string(kind) + " `" + text + "`";
}

class BoolCodec final : public Codec {
 public:
  std::string expected() const override { return "a boolean"; }
  bool boolean(Reader&, void* object, bool value) const override {
    *static_cast<bool*>(object) = value;
    return true;
  }
};

class StringCodec final : public Codec {
 public:
  std::string expected() const override { return "a string"; }
  bool string(Reader&, void* object, std::string& value) const override {
    *static_cast<std::string*>(object) = std::move(value);
    return true;
  }
};

class DoubleCodec final : public Codec {
 public:
  std::string expected() const override { return "a number"; }
  bool integer(Reader&, void* object, std::int64_t value) const override {
    *static_cast<double*>(object) = static_cast<double>(value);
    return true;
  }
  bool unsigned_integer(Reader&, void* object, std::uint64_t value) const override {
    *static_cast<double*>(object) = static_cast<double>(value);
    return true;
  }
  bool floating(Reader&, void* object, double value, const std::string&) const override {
    *static_cast<double*>(object) = value;
    return true;
  }
};

class SkipCodec final : public Codec {
 public:
  std::string expected() const override { return "any value"; }
  bool null(Reader&, void*) const override { return true; }
  bool boolean(Reader&, void*, bool) const override { return true; }
  bool integer(Reader&, void*, std::int64_t) const override { return true; }
  bool unsigned_integer(Reader&, void*, std::uint64_t) const override { return true; }
  bool floating(Reader&, void*, double, const std::string&) const override { return true; }
  bool string(Reader&, void*, std::string&) const override { return true; }
  // Containers are skipped by the reader itself without opening frames.
};

}  // namespace

// Default hooks: the document holds a kind of value this type does not take.
bool Codec::null(Reader& reader, void*) const { return report_type(reader, "null", *this); }
bool Codec::boolean(Reader& reader, void*, bool value) const {
  return report_type(reader, value ? "boolean `true`" : "boolean `false`", *this);
}
bool Codec::integer(Reader& reader, void*, std::int64_t value) const {
  return report_type(reader, quoted_number("integer", std::to_string(value)), *this);
}
bool Codec::unsigned_integer(Reader& reader, void*, std::uint64_t value) const {
  return report_type(reader, quoted_number("integer", std::to_string(value)), *this);
}
bool Codec::floating(Reader& reader, void*, double, const std::string& text) const {
  return report_type(reader, quoted_number("floating point", text), *this);
}
bool Codec::string(Reader& reader, void*, std::string&) const {
  return report_type(reader, "string", *this);
}
FramePtr Codec::object(Reader& reader, void*) const {
  report_type(reader, "object", *this);
  return nullptr;
}
FramePtr Codec::array(Reader& reader, void*) const {
  report_type(reader, "array", *this);
  return nullptr;
}

bool Frame::key(Reader& reader, std::string&) { return report(reader, "unexpected member name"); }
bool Frame::finish(Reader&) { return true; }

bool report(Reader& reader, std::string message) { return reader.report(std::move(message)); }

bool report_type(Reader& reader, std::string_view found, const Codec& codec) {
  return reader.report("invalid type: " + std::string(found) + ", expected " + codec.expected());
}

Target skip_target() {
  static const SkipCodec skip;
  return {nullptr, &skip};
}

const Codec& bool_codec() {
  static const BoolCodec instance;
  return instance;
}
const Codec& string_codec() {
  static const StringCodec instance;
  return instance;
}
const Codec& double_codec() {
  static const DoubleCodec instance;
  return instance;
}

std::string integer_description(bool is_signed, int bits) {
  return std::string(is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

std::optional<JsonError> parse(std::string_view text, Target root) {
  Reader reader(text, root);
  return reader.run();
}

}  // namespace pellaro::json::detail
