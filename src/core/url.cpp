// A compact WHATWG URL parser. curl's URL API follows RFC 3986 instead (no backslash rule, other
// encode sets, no tab and newline stripping, no IPv4 number forms), so it cannot give the
// browser's answers that the origin rule and website links rely on.
#include "core/url.h"

#include <array>
#include <cstdio>
#include <vector>

#include "core/ascii.h"

namespace pellaro::url {
namespace {

// The value at() returns outside the input; bytes are read as unsigned char (0 to 255), so -1
// never matches a real byte.
constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Assumes c is a digit or hex letter; | 0x20 lower-cases the letter, so 'B' and 'b' both give 11,
// and decimal and octal digits map to themselves.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Space is 0x20, so one comparison covers every C0 control and the space.
bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The standard's percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls below 0x20 and every byte above 0x7E (DEL and all non-ASCII bytes) are encoded in
  // every set.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
    case EncodeSet::special_query:
    case EncodeSet::path:
    case EncodeSet::userinfo: break;
  }
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::query) return false;
  if (set == EncodeSet::special_query) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Bytes of a multi-byte UTF-8 sequence are all above 0x7E, so encoding byte by byte is the
// standard's UTF-8 percent-encoding.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  // Upper-case hex digits, high nibble first: a space (0x20) becomes "%20".
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes 'A'; a '%' without two hex digits after it is copied unchanged. A decoded byte
    // can be any value, so callers check the result afterwards.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  // Adds all C0 controls, '%' and DEL to the host rules; a '%' checked here came from a decoded
  // "%25".
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part: "a." gives {"a", ""} and "" gives {""}. Callers rely on this
// when they call back().
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32 are
// clamped, which keeps them out of range for every check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" is read in base 16; "017" drops the '0' and reads "17" in base 8, giving 15. A lone "0"
  // stays decimal. "0x" alone leaves nothing to read and gives 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    bool valid = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!valid) return std::nullopt;
    value = value * radix + hex_value(c);
    // The clamp stops the multiplication from wrapping on long digit strings; the clamped value is
    // larger than any part parse_ipv4 accepts.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // A single trailing dot is ignored, so "1.2.3.4." is judged by "4"; a host that is only "" is
  // not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  // The all-digits test marks "09" as a number even though octal reading rejects it, so "a.09"
  // goes to parse_ipv4 and fails instead of being kept as a domain.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n parts, the last one fills the remaining 5 - n bytes: one part may go up to 2^32 - 1,
  // and each of four parts up to 255.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24) & 255,
                unsigned(address >> 16) & 255, unsigned(address >> 8) & 255,
                unsigned(address) & 255);
  return std::string(text);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : eof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" leaves piece and compress both at 1.
    compress = ++piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return std::nullopt;
    // A single ':' after a piece is consumed below, so a ':' seen here is the second one of a
    // "::".
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != eof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (!ipv4_piece) ipv4_piece = digit;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + digit;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers make one piece: 1 then 2 give 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A ':' that ends the input fails, as in "1:".
      if (at(p) == eof) return std::nullopt;
    } else if (at(p) != eof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    // Moves the pieces written after the "::" to the end. For "1::2": address is {1,0,2,0,...},
    // piece is 3 and compress is 2; one swap gives {1,0,0,0,0,0,0,2}.
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    // Without "::", all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Jumps past a zero run at once; otherwise moves on by one.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // At the start both colons are written here; elsewhere the piece before has already written
      // one.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char piece[8];
    // "%x" writes lower-case digits without leading zeros; 8 bytes hold the at most 4 digits and
    // the NUL.
    std::snprintf(piece, sizeof piece, "%x", unsigned(address[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing "]" fails.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // A host of a non-special scheme is kept as written, apart from C0-control encoding: it is not
  // lower-cased or read as IPv4.
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    return encode(input, EncodeSet::c0_control);
  }
  // Special hosts are decoded before they are checked, so "EXAMPLE%2Ecom" becomes "example.com".
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    auto byte = static_cast<unsigned char>(c);
    // Non-ASCII bytes are rejected rather than converted, and so is any label starting with
    // "xn--".
    if (byte >= 0x80 || forbidden_domain_char(byte)) return std::nullopt;
    c = ascii_lower(c);
  }
  for (auto label : split_dots(domain))
    if (label.substr(0, 4) == "xn--") return std::nullopt;
  // "example.123" is sent to parse_ipv4, which cannot read "example" and fails.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_windows_drive_letter(std::string_view text) {
  // '|' is accepted as the separator; the normalized form needs ':'.
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view text) {
  // "C:", "C:/x" and "C:?q" qualify; "C:x" does not.
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  // Only "." and "%2e" in either case count, so ".%2E", "%2e." and "%2E%2e" are all double dots.
  if (s.size() == 4) return s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E.";
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  // Every non-empty path given here starts with "/" (join_path output): "/a/b" gives {"a", "b"}
  // and "/" gives {""}.
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  // The inverse of split_path: {"a", ""} gives "/a/".
  for (const auto& segment : segments) out += '/' + segment;
  return out;
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// The standard's state machine, without the state overrides that only the URL setters need.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    // step() also runs once with p_ at the end, where at() gives eof, so each state can flush its
    // buffer. A step that calls reconsume() moves p_ back, and the loop goes on in the new state.
    for (;; ++p_) {
      if (!step()) return std::nullopt;
      if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    // The path string is built only here; during parsing it lives in segments_ or opaque_.
    url_.path = url_.opaque_path ? opaque_ : join_path(segments_);
    return std::move(url_);
  }

 private:
  int c() const { return at(p_); }
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[i])
               : eof;
  }
  std::string_view remaining() const {
    // The characters after the current one, used to look ahead for a second '/'.
    return p_ + 1 < static_cast<std::ptrdiff_t>(input_.size())
               ? std::string_view(input_).substr(p_ + 1)
               : std::string_view();
  }
  std::string_view from_here() const {
    return p_ < static_cast<std::ptrdiff_t>(input_.size()) ? std::string_view(input_).substr(p_)
                                                          : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme); }
  bool special_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }
  bool ends_authority(int ch) const {
    return ch == eof || ch == '?' || ch == '#' || special_slash(ch);
  }
  void reconsume(State next) {
    state_ = next;
    // The ++p_ in run() brings the same character back, so the next state handles it.
    --p_;
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  void start_query() {
    url_.has_query = true;
    url_.query.clear();
    state_ = State::query;
  }
  void start_fragment() {
    url_.has_fragment = true;
    url_.fragment.clear();
    state_ = State::fragment;
  }
  void shorten_path() {
    // The drive letter of a file URL stays: ".." against "/C:" still gives "/C:".
    if (url_.scheme == "file" && segments_.size() == 1 &&
        is_normalized_windows_drive_letter(segments_[0]))
      return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // Handles the character at p_ (or the end) in the current state; false means failure.
  bool step() {
    const int ch = c();
    switch (state_) {
      case State::scheme_start:
        if (is_alpha(ch)) {
          buffer_ += ascii_lower(static_cast<char>(ch));
          state_ = State::scheme;
        } else {
          reconsume(State::no_scheme);
        }
        return true;

      case State::scheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer_ += ascii_lower(static_cast<char>(ch));
        } else if (ch == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::file;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state_ = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path = true;
            state_ = State::opaque_path;
          }
        } else {
          buffer_.clear();
          state_ = State::no_scheme;
          // run()'s ++p_ makes this 0, so input such as "foo/bar" is read again from its first
          // character as relative.
          p_ = -1;  // start over from the first character
        }
        return true;

      case State::no_scheme:
        // Fails without a base, and with an opaque base unless only a fragment follows: "#x"
        // against "mailto:a" keeps the base path and query and sets the fragment.
        if (!base_ || (base_->opaque_path && ch != '#')) return false;
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          opaque_ = base_->path;
          url_.has_query = base_->has_query;
          url_.query = base_->query;
          start_fragment();
        } else {
          reconsume(base_->scheme == "file" ? State::file : State::relative);
        }
        return true;

      case State::special_relative_or_authority:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          reconsume(State::relative);
        }
        return true;

      case State::path_or_authority:
        if (ch == '/') state_ = State::authority;
        else reconsume(State::path);
        return true;

      case State::relative:
        url_.scheme = base_->scheme;
        if (special_slash(ch)) {
          state_ = State::relative_slash;
          return true;
        }
        copy_authority_from_base();
        segments_ = split_path(base_->path);
        url_.has_query = base_->has_query;
        url_.query = base_->query;
        if (ch == '?') {
          start_query();
        } else if (ch == '#') {
          start_fragment();
        } else if (ch != eof) {
          url_.has_query = false;
          url_.query.clear();
          shorten_path();
          reconsume(State::path);
        }
        return true;

      case State::relative_slash:
        if (special() && (ch == '/' || ch == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
          state_ = State::authority;
        } else {
          copy_authority_from_base();
          reconsume(State::path);
        }
        return true;

      case State::special_authority_slashes:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          reconsume(State::special_authority_ignore_slashes);
        }
        return true;

      case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') reconsume(State::authority);
        return true;

      case State::authority:
        if (ch == '@') {
          // A second '@' joins the earlier text to the user name: "a@b@host" gives the user name
          // "a%40b".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first ':' in the whole userinfo divides user from password; any later one
            // is encoded into the password.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (ends_authority(ch)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // Moves back to the first character of the buffered text, since each '@' emptied the
          // buffer, so the host state reads exactly the host and port.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_ += static_cast<char>(ch);
        }
        return true;

      case State::host:
        // A ':' inside brackets is part of an IPv6 address, not the port separator.
        if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          url_.host = parse_host(buffer_, special());
          if (!url_.host) return false;
          buffer_.clear();
          state_ = State::port;
        } else if (ends_authority(ch)) {
          // Special schemes need a host; a non-special one may have an empty host.
          if (special() && buffer_.empty()) return false;
          url_.host = parse_host(buffer_, special());
          if (!url_.host) return false;
          buffer_.clear();
          reconsume(State::path_start);
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(ch);
        }
        return true;

      case State::port:
        if (is_digit(ch)) {
          buffer_ += static_cast<char>(ch);
          return true;
        }
        if (!ends_authority(ch)) return false;
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + (d - '0');
            // The check runs after each digit, so a long run of digits fails before it can wrap.
            if (port > 65535) return false;
          }
          if (default_port(url_.scheme) == port) url_.port.reset();
          else url_.port = static_cast<std::uint16_t>(port);
          buffer_.clear();
        }
        reconsume(State::path_start);
        return true;

      case State::file:
        url_.scheme = "file";
        url_.host = "";
        if (ch == '/' || ch == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          segments_ = split_path(base_->path);
          url_.has_query = base_->has_query;
          url_.query = base_->query;
          if (ch == '?') {
            start_query();
          } else if (ch == '#') {
            start_fragment();
          } else if (ch != eof) {
            url_.has_query = false;
            url_.query.clear();
            if (!starts_with_windows_drive_letter(from_here())) shorten_path();
            else segments_.clear();
            reconsume(State::path);
          }
        } else {
          reconsume(State::path);
        }
        return true;

      case State::file_slash:
        if (ch == '/' || ch == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            auto base_segments = split_path(base_->path);
            if (!starts_with_windows_drive_letter(from_here()) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments[0]))
              segments_.push_back(base_segments[0]);
          }
          reconsume(State::path);
        }
        return true;

      case State::file_host:
        if (ch == eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::path;  // the buffer is the first path segment
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::path_start;
          } else {
            url_.host = parse_host(buffer_, true);
            if (!url_.host) return false;
            // localhost is written as an empty host.
            if (*url_.host == "localhost") url_.host = "";
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(ch);
        }
        return true;

      case State::path_start:
        if (special()) {
          state_ = State::path;
          // Special schemes consume one leading slash of either kind; others consume only '/'.
          if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
          start_query();
        } else if (ch == '#') {
          start_fragment();
        } else if (ch != eof) {
          state_ = State::path;
          if (ch != '/') --p_;
        }
        return true;

      case State::path:
        if (ch == eof || special_slash(ch) || ch == '?' || ch == '#') {
          end_path_segment(ch);
          if (ch == '?') start_query();
          if (ch == '#') start_fragment();
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::path);
        }
        return true;

      case State::opaque_path:
        if (ch == '?') start_query();
        else if (ch == '#') start_fragment();
        else if (ch != eof) append_encoded(opaque_, static_cast<unsigned char>(ch), EncodeSet::c0_control);
        return true;

      case State::query:
        if (ch == '#' || ch == eof) {
          // The query is gathered raw and encoded in one go, with the set chosen by the scheme: '
          // becomes %27 only for special schemes.
          url_.query += encode(buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (ch == '#') start_fragment();
        } else {
          buffer_ += static_cast<char>(ch);
        }
        return true;

      case State::fragment:
        if (ch != eof) append_encoded(url_.fragment, static_cast<unsigned char>(ch), EncodeSet::fragment);
        return true;
    }
    // Reached only for a value outside the listed states.
    return false;
  }

  void end_path_segment(int ch) {
    const bool slash = special_slash(ch);
    if (is_double_dot(buffer_)) {
      shorten_path();
      // A ".." or "." that ends the path leaves an empty last segment: "/a/b/.." gives "/a/",
      // while "/a/./b" just drops the dot.
      if (!slash) segments_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) segments_.emplace_back();
    } else {
      if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      segments_.push_back(buffer_);
    }
    buffer_.clear();
  }

  std::string input_;
  const Url* base_;
  Url url_;
  std::vector<std::string> segments_;
  std::string opaque_;
  std::string buffer_;
  State state_ = State::scheme_start;
  // Signed because the restart in the scheme state sets it to -1.
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false;
  // Set while reading between '[' and ']', so the port check in the host state skips colons there.
  bool inside_brackets_ = false;
  // Set at the first ':' of userinfo and kept across '@'s, so later text goes to the password.
  bool password_token_seen_ = false;
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go wherever they are.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // User and password are written only when at least one of them is non-empty.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path "//x" would read back as host x; with "/." added, "web+demo:/.//x"
    // reads back with the same path.
    out += "/.";  // keeps a path beginning with an empty segment from reading as a host
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL takes its origin from the URL in its path, and only when that URL is http or
    // https.
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // File URLs, non-special schemes and URLs without a host have the opaque origin, written "null".
  if (!is_special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool same_origin(const Url& url, const Url& origin) {
  if (url.scheme != origin.scheme) return false;
  if (url.host != origin.host) return false;  // equal texts, or both without a host
  // An explicit port that equals the scheme default compares equal to no port.
  auto effective_port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
  return effective_port(url) == effective_port(origin);
}

bool is_service_origin(const Url& url, std::string_view origin_text) {
  // The origin text is parsed without a base; if it fails to parse, the result is false.
  auto origin = parse(origin_text);
  return origin && same_origin(url, *origin);
}

bool is_service_origin(std::string_view url_text, std::string_view origin_text) {
  auto url = parse(url_text);
  return url && is_service_origin(*url, origin_text);
}

}  // namespace pellaro::url
