#pragma once
// The machinery behind json::read (see core/json.h for how records declare themselves).
//
// The SAX reader in json_read.cpp walks the document once. Every value it meets is handed to a
// Target: the address of the C++ object that receives it and the Codec of that object's type.
// Containers (records, lists, maps, tuples) open a Frame that says where each of their members
// goes and checks, when the container closes, that nothing required is missing. Unknown members
// go to a skip target that swallows any JSON. No document tree is ever built.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace pellaro::json::detail {

class Reader;
class Frame;
using FramePtr = std::unique_ptr<Frame>;

// How one C++ type takes JSON values. Every hook reports its own error through the Reader and
// answers false (or a null frame) to stop the parse. The defaults refuse the value as the wrong
// type, so each codec overrides only what its type accepts.
class Codec {
 public:
  // How error messages name the type, e.g. "an unsigned 32-bit integer", "struct Settings".
  virtual std::string expected() const = 0;
  virtual bool null(Reader& reader, void* object) const;
  virtual bool boolean(Reader& reader, void* object, bool value) const;
  virtual bool integer(Reader& reader, void* object, std::int64_t value) const;
  virtual bool unsigned_integer(Reader& reader, void* object, std::uint64_t value) const;
  virtual bool floating(Reader& reader, void* object, double value, const std::string& text) const;
  virtual bool string(Reader& reader, void* object, std::string& value) const;
  virtual FramePtr object(Reader& reader, void* object) const;
  virtual FramePtr array(Reader& reader, void* object) const;

 protected:
  ~Codec() = default;
};

struct Target {
  void* object = nullptr;
  const Codec* codec = nullptr;
};

// An open JSON object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  // A member name; only frames opened for JSON objects receive them.
  virtual bool key(Reader& reader, std::string& name);
  // Where the next value inside this container goes.
  virtual bool next(Reader& reader, Target& target) = 0;
  // The container closed: check what must be there.
  virtual bool finish(Reader& reader);
};

// Error reporting for codecs and frames; the position is added by the reader.
bool report(Reader& reader, std::string message);
// "invalid type: {what the document holds}, expected {codec.expected()}".
bool report_type(Reader& reader, std::string_view found, const Codec& codec);
// A target that accepts and drops any JSON value (unknown members).
Target skip_target();

// Objects and arrays may nest this many levels deep, the outermost counting as one; a document
// nested deeper is refused.
inline constexpr std::size_t max_nesting = 256;

// Runs the parse into `root`; nothing on success.
std::optional<JsonError> parse(std::string_view text, Target root);

// --- codecs of the supported types -----------------------------------------------------------

const Codec& bool_codec();
const Codec& string_codec();
const Codec& double_codec();

std::string integer_description(bool is_signed, int bits);

template <class T>
class IntegerCodec final : public Codec {
 public:
  std::string expected() const override {
    return integer_description(std::is_signed_v<T>, static_cast<int>(sizeof(T) * 8));
  }
  bool integer(Reader& reader, void* object, std::int64_t value) const override {
    return store(reader, object, value);
  }
  bool unsigned_integer(Reader& reader, void* object, std::uint64_t value) const override {
    return store(reader, object, value);
  }

 private:
  template <class V>
  bool store(Reader& reader, void* object, V value) const {
    if (!std::in_range<T>(value))
      return report(reader, "invalid value: integer `" + std::to_string(value) + "`, expected " +
                                expected());
    *static_cast<T*>(object) = static_cast<T>(value);
    return true;
  }
};

template <class T>
const Codec& codec();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextKeyedMap : std::false_type {};
template <class V, class C, class A>
struct IsTextKeyedMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextKeyedMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

// Calls f(element) for the element of `tuple` at a run-time index; false when out of range.
template <class Tuple, class F>
bool visit_at(Tuple& tuple, std::size_t index, F&& f) {
  return std::apply(
      [&](auto&... element) {
        std::size_t position = 0;
        return ((position++ == index ? (f(element), true) : false) || ...);
      },
      tuple);
}

template <class U>
class OptionalCodec final : public Codec {
 public:
  std::string expected() const override { return codec<U>().expected() + " or null"; }
  bool null(Reader&, void* object) const override {
    self(object).reset();
    return true;
  }
  bool boolean(Reader& reader, void* object, bool value) const override {
    return codec<U>().boolean(reader, fill(object), value);
  }
  bool integer(Reader& reader, void* object, std::int64_t value) const override {
    return codec<U>().integer(reader, fill(object), value);
  }
  bool unsigned_integer(Reader& reader, void* object, std::uint64_t value) const override {
    return codec<U>().unsigned_integer(reader, fill(object), value);
  }
  bool floating(Reader& reader, void* object, double value, const std::string& text) const override {
    return codec<U>().floating(reader, fill(object), value, text);
  }
  bool string(Reader& reader, void* object, std::string& value) const override {
    return codec<U>().string(reader, fill(object), value);
  }
  FramePtr object(Reader& reader, void* object) const override {
    return codec<U>().object(reader, fill(object));
  }
  FramePtr array(Reader& reader, void* object) const override {
    return codec<U>().array(reader, fill(object));
  }

 private:
  static std::optional<U>& self(void* object) { return *static_cast<std::optional<U>*>(object); }
  static U* fill(void* object) { return &self(object).emplace(); }
};

template <class Vector>
class VectorCodec final : public Codec {
  using Element = typename Vector::value_type;

  class Elements final : public Frame {
   public:
    explicit Elements(Vector& vector) : vector_(vector) {}
    bool next(Reader&, Target& target) override {
      target = {&vector_.emplace_back(), &codec<Element>()};
      return true;
    }

   private:
    Vector& vector_;
  };

 public:
  std::string expected() const override { return "an array"; }
  FramePtr array(Reader&, void* object) const override {
    auto& vector = *static_cast<Vector*>(object);
    vector.clear();
    return std::make_unique<Elements>(vector);
  }
};

// Maps keyed by text. A key given twice keeps its later value.
template <class Map>
class MapCodec final : public Codec {
  using Value = typename Map::mapped_type;

  class Members final : public Frame {
   public:
    explicit Members(Map& map) : map_(map) {}
    bool key(Reader&, std::string& name) override {
      pending_ = &map_.insert_or_assign(std::move(name), Value{}).first->second;
      return true;
    }
    bool next(Reader&, Target& target) override {
      target = {pending_, &codec<Value>()};
      return true;
    }

   private:
    Map& map_;
    Value* pending_ = nullptr;
  };

 public:
  std::string expected() const override { return "an object"; }
  FramePtr object(Reader&, void* object) const override {
    auto& map = *static_cast<Map*>(object);
    map.clear();
    return std::make_unique<Members>(map);
  }
};

// std::pair and std::tuple: a JSON array of exactly that many values.
template <class Tuple>
class TupleCodec final : public Codec {
  static constexpr std::size_t size = std::tuple_size_v<Tuple>;

  class Elements final : public Frame {
   public:
    Elements(Tuple& tuple, const TupleCodec& owner) : tuple_(tuple), owner_(owner) {}
    bool next(Reader& reader, Target& target) override {
      bool found = visit_at(tuple_, index_, [&](auto& element) {
        target = {&element, &codec<std::remove_reference_t<decltype(element)>>()};
      });
      if (!found) return report(reader, "too many elements, expected " + owner_.expected());
      ++index_;
      return true;
    }
    bool finish(Reader& reader) override {
      if (index_ == size) return true;
      return report(reader, "invalid length " + std::to_string(index_) + ", expected " +
                                owner_.expected());
    }

   private:
    Tuple& tuple_;
    const TupleCodec& owner_;
    std::size_t index_ = 0;
  };

 public:
  std::string expected() const override {
    return "an array of " + std::to_string(size) + (size == 1 ? " element" : " elements");
  }
  FramePtr array(Reader&, void* object) const override {
    return std::make_unique<Elements>(*static_cast<Tuple*>(object), *this);
  }
};

template <class T>
class RecordCodec final : public Codec {
  static constexpr auto& declaration = record_declaration<T>;
  static constexpr std::size_t size = std::tuple_size_v<decltype(declaration.fields)>;

  template <class F>
  static bool visit_field(std::size_t index, F&& f) {
    return visit_at(declaration.fields, index, std::forward<F>(f));
  }
  template <class Field>
  static Target target_of(T& record, const Field& field) {
    auto& member = record.*(field.member);
    return {&member, &codec<std::remove_reference_t<decltype(member)>>()};
  }
  static std::string shape() {
    return "struct " + std::string(declaration.name) + " with " + std::to_string(size) +
           (size == 1 ? " element" : " elements");
  }

  // The object form: members by name, in any order.
  class Members final : public Frame {
   public:
    explicit Members(T& record) : record_(record) {}
    bool key(Reader& reader, std::string& name) override {
      std::size_t index = size, position = 0;
      visit_field_each([&](const auto& field) {
        if (index == size && field.key == name) index = position;
        ++position;
      });
      if (index == size) {
        pending_ = skip_target();
        return true;
      }
      if (seen_[index]) return report(reader, "duplicate field `" + name + "`");
      seen_[index] = true;
      visit_field(index, [&](const auto& field) { pending_ = target_of(record_, field); });
      return true;
    }
    bool next(Reader&, Target& target) override {
      target = pending_;
      return true;
    }
    bool finish(Reader& reader) override {
      std::size_t index = 0;
      const std::string_view* missing = nullptr;
      visit_field_each([&](const auto& field) {
        if (!seen_[index++] && !field.defaulted) {
          auto& member = record_.*(field.member);
          if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value)
            member.reset();
          else if (!missing)
            missing = &field.key;
        }
      });
      if (missing) return report(reader, "missing field `" + std::string(*missing) + "`");
      return true;
    }

   private:
    template <class F>
    static void visit_field_each(F&& f) {
      std::apply([&](const auto&... field) { (f(field), ...); }, declaration.fields);
    }
    T& record_;
    std::array<bool, size> seen_{};
    Target pending_;
  };

  // The array form: the field values in declaration order. Only defaulted fields may be left off
  // the end; optional ones are then given as null.
  class Positional final : public Frame {
   public:
    explicit Positional(T& record) : record_(record) {}
    bool next(Reader& reader, Target& target) override {
      bool found = visit_field(index_, [&](const auto& field) { target = target_of(record_, field); });
      if (!found) return report(reader, "too many elements, expected " + shape());
      ++index_;
      return true;
    }
    bool finish(Reader& reader) override {
      for (std::size_t index = index_; index < size; ++index) {
        bool defaulted = false;
        visit_field(index, [&](const auto& field) { defaulted = field.defaulted; });
        if (!defaulted)
          return report(reader, "invalid length " + std::to_string(index_) + ", expected " + shape());
      }
      return true;
    }

   private:
    T& record_;
    std::size_t index_ = 0;
  };

 public:
  std::string expected() const override { return "struct " + std::string(declaration.name); }
  FramePtr object(Reader&, void* object) const override {
    return std::make_unique<Members>(*static_cast<T*>(object));
  }
  FramePtr array(Reader&, void* object) const override {
    return std::make_unique<Positional>(*static_cast<T*>(object));
  }
};

template <class T>
const Codec& codec() {
  if constexpr (std::is_same_v<T, bool>) {
    return bool_codec();
  } else if constexpr (std::is_integral_v<T>) {
    static const IntegerCodec<T> instance;
    return instance;
  } else if constexpr (std::is_same_v<T, double>) {
    return double_codec();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_codec();
  } else if constexpr (IsOptional<T>::value) {
    static const OptionalCodec<typename T::value_type> instance;
    return instance;
  } else if constexpr (IsVector<T>::value) {
    static const VectorCodec<T> instance;
    return instance;
  } else if constexpr (IsTextKeyedMap<T>::value) {
    static const MapCodec<T> instance;
    return instance;
  } else if constexpr (IsTuple<T>::value) {
    static const TupleCodec<T> instance;
    return instance;
  } else if constexpr (DeclaredRecord<T>) {
    static const RecordCodec<T> instance;
    return instance;
  } else {
    static_assert(DeclaredRecord<T>,
                  "json::read: declare this type with PELLARO_JSON_RECORD or use a supported type");
  }
}

}  // namespace pellaro::json::detail
