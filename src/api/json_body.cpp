#include "api/json_body.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace brimal::api {

namespace {

class FlatObjectReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit FlatObjectReader(const std::vector<BodyField>& fields) : fields_(fields) {}

  // null leaves the field (or, at the top, every field) as it was.
  bool null() { return true; }
  bool boolean(bool v) {
    return member([&](const BodyField& f) {
      auto* p = std::get_if<bool*>(&f.target);
      if (p) **p = v;
      return p != nullptr;
    });
  }
  bool number_integer(number_integer_t v) { return integer(v, true); }
  bool number_unsigned(number_unsigned_t v) {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return integer(0, false);
    return integer(static_cast<std::int64_t>(v), true);
  }
  bool number_float(number_float_t, const string_t&) { return member([](const BodyField&) { return false; }); }
  bool string(string_t& v) {
    return member([&](const BodyField& f) {
      auto* p = std::get_if<std::string*>(&f.target);
      if (p) **p = v;
      return p != nullptr;
    });
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1) {
      current_ = nullptr;
      for (const auto& f : fields_) {
        if (asciiLower(k) == asciiLower(f.name)) current_ = &f;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value that is a direct member of the top-level object.
  template <class Apply>
  bool member(Apply apply) {
    if (depth_ == 0) return false;  // only an object or null may stand at the top
    if (depth_ > 1 || current_ == nullptr) return true;
    return apply(*current_);
  }

  bool integer(std::int64_t v, bool fits) {
    return member([&](const BodyField& f) {
      auto* p = std::get_if<std::int64_t*>(&f.target);
      if (p && fits) **p = v;
      return p != nullptr && fits;
    });
  }

  bool open() {
    if (depth_ == 1 && current_ != nullptr) return false;  // a known field never holds a container
    ++depth_;
    return true;
  }

  const std::vector<BodyField>& fields_;
  int depth_ = 0;
  const BodyField* current_ = nullptr;
};

}  // namespace

bool decodeObjectBody(std::string_view body, const std::vector<BodyField>& fields) {
  FlatObjectReader reader(fields);
  CLocaleScope cLocale;  // numbers read the same whatever the process locale
  // Not strict: parsing stops after the first value, and what follows is ignored.
  return nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
}

}  // namespace brimal::api
