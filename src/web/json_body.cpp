// SPDX-License-Identifier: Apache-2.0
#include "web/json_body.hpp"

#include <utility>
#include <vector>

namespace quildo {

namespace {

using Json = nlohmann::ordered_json;

// Builds the tree as nlohmann's events arrive: each value is placed once into its parent, and no
// container is visited again when it closes.
class BoundedBuilder {
 public:
  // Only a reference to limits is kept, so the limits must outlive the builder; read_json_body
  // keeps both within one call.
  explicit BoundedBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
  bool string(std::string& v) { return place(Json(std::move(v))); }
  // Binary events throw, as parse_error does, rather than returning false.
  bool binary(Json::binary_t&) { throw JsonBodyError("binary values are not JSON text"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    // Members are counted per object as their keys arrive, so a repeated key counts again even
    // though its value replaces the earlier one.
    if (++top.members > limits_.max_members) {
      throw JsonBodyError("JSON object with more than " + std::to_string(limits_.max_members) + " members");
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw JsonBodyError(std::string("invalid JSON body: ") + e.what());
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    std::size_t members = 0;
  };

  void count() {
    if (++values_ > limits_.max_values) {
      throw JsonBodyError("JSON body with more than " + std::to_string(limits_.max_values) + " values");
    }
  }

  bool place(Json v) {
    count();
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value.is_array()) {
      stack_.back().value.push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier value, as a tree parser does.
      stack_.back().value[stack_.back().key] = std::move(v);
    }
    return true;
  }

  bool open(Json container) {
    count();
    // The depth is checked before the push: with max_depth 2, "[[1]]" passes and "[[[1]]]" throws
    // at its third '['.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      throw JsonBodyError("JSON body nested deeper than " + std::to_string(limits_.max_depth));
    }
    stack_.push_back(Frame{std::move(container), {}, 0});
    return true;
  }

  // Moves the finished container out of its frame and places it into its parent, or makes it the
  // root when no frame is left.
  bool close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    // Without this decrement every container would count twice against max_values.
    --values_;  // counted when it opened; place() counts it again
    return place(std::move(done));
  }

  const JsonLimits& limits_;
  std::vector<Frame> stack_;
  Json root_;
  std::size_t values_ = 0;
};

}  // namespace

Json read_json_body(std::string_view text, const JsonLimits& limits) {
  BoundedBuilder builder(limits);
  // The builder throws JsonBodyError on any error or limit, so sax_parse does not return a failure
  // for the caller to check.
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return builder.take();
}

}  // namespace quildo
