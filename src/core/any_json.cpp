#include "core/any_json.h"

#include <memory>
#include <string>
#include <type_traits>

namespace pellaro::json::detail {

namespace {

const Codec& value_codec();

// Builds the value in place: each member or element is appended to its container, and its own
// value is read into it before the next one is appended, so the address handed on stays valid.
// `Holder` is the type the object pointer names: AnyJson at the top, the JSON value inside.
template <class Holder>
class ValueCodec final : public Codec {
  static nlohmann::ordered_json& self(void* object) {
    if constexpr (std::is_same_v<Holder, AnyJson>)
      return static_cast<AnyJson*>(object)->value;
    else
      return *static_cast<nlohmann::ordered_json*>(object);
  }

  class Members final : public Frame {
   public:
    explicit Members(nlohmann::ordered_json& object) : object_(object) {}
    bool key(Reader&, std::string& name) override {
      key_ = std::move(name);
      return true;
    }
    bool next(Reader&, Target& target) override {
      target = {&object_[key_], &value_codec()};
      return true;
    }

   private:
    nlohmann::ordered_json& object_;
    std::string key_;
  };

  class Elements final : public Frame {
   public:
    explicit Elements(nlohmann::ordered_json& array) : array_(array) {}
    bool next(Reader&, Target& target) override {
      array_.push_back(nullptr);
      target = {&array_.back(), &value_codec()};
      return true;
    }

   private:
    nlohmann::ordered_json& array_;
  };

 public:
  std::string expected() const override { return "any value"; }
  bool null(Reader&, void* object) const override {
    self(object) = nullptr;
    return true;
  }
  bool boolean(Reader&, void* object, bool value) const override {
    self(object) = value;
    return true;
  }
  bool integer(Reader&, void* object, std::int64_t value) const override {
    self(object) = value;
    return true;
  }
  bool unsigned_integer(Reader&, void* object, std::uint64_t value) const override {
    self(object) = value;
    return true;
  }
  bool floating(Reader&, void* object, double value, const std::string&) const override {
    self(object) = value;
    return true;
  }
  bool string(Reader&, void* object, std::string& value) const override {
    self(object) = std::move(value);
    return true;
  }
  FramePtr object(Reader&, void* object) const override {
    self(object) = nlohmann::ordered_json::object();
    return std::make_unique<Members>(self(object));
  }
  FramePtr array(Reader&, void* object) const override {
    self(object) = nlohmann::ordered_json::array();
    return std::make_unique<Elements>(self(object));
  }
};

const Codec& value_codec() {
  static const ValueCodec<nlohmann::ordered_json> instance;
  return instance;
}

}  // namespace

const Codec& any_json_codec() {
  static const ValueCodec<AnyJson> instance;
  return instance;
}

}  // namespace pellaro::json::detail
