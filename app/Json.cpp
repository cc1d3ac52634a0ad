/*
 * Feeds JSON text through the nlohmann SAX parser into a builder that makes the value in place.
 * Opening events push a container on a stack, closing events pop it, and other values land in the
 * innermost container. An event that returns false stops the parse, and the message kept in the
 * builder becomes the Corruption status. JsonBrief stands apart and shortens a finished value for
 * messages.
 */
#include "app/Json.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zentrova {

namespace {

// Builds the value from the parser's events. The library's own builder inserts each member of
// an ordered object after looking for it among the ones before (quadratic in the members);
// here members are appended, and repeated names are found once the object is complete.
template <class J>
class BoundedBuilder {
 public:
  using string_t = typename J::string_t;
  static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

  BoundedBuilder(J* root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(typename J::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(typename J::number_float_t v, const string_t&) { return Put(v) != nullptr; }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(typename J::binary_t& v) { return Put(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return Open(J::object()); }
  bool start_array(std::size_t) { return Open(J::array()); }
  // Makes the member before its value is known and leaves slot_ on it for the next value. The
  // address is taken after the append, which can move earlier members. In the unordered kind a
  // repeated name finds its existing member, so the later value overwrites the earlier one.
  bool key(string_t& k) {
    auto& obj = open_.back()->template get_ref<typename J::object_t&>();
    if constexpr (kOrdered) {
      obj.emplace_back(std::move(k), nullptr);
      slot_ = &obj.back().second;
    } else {
      slot_ = &obj[std::move(k)];
    }
    return true;
  }
  bool end_object() {
    // Needs the object still on the stack, so it comes before the pop. The members are all closed
    // by now, so no pointer in open_ leads to a value that gets moved.
    if constexpr (kOrdered) MergeRepeated(open_.back()->template get_ref<typename J::object_t&>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The message quotes the token read so far, which an outside text can make any length.
    constexpr std::size_t kMaxMessage = 300;
    error_ = e.what();
    if (error_.size() > kMaxMessage) {
      // Backs up over UTF-8 continuation bytes so that no character is split; with the dots the
      // message is at most 303 bytes.
      std::size_t cut = kMaxMessage;
      while (cut > 0 && (static_cast<unsigned char>(error_[cut]) & 0xC0) == 0x80) --cut;
      error_.resize(cut);
      error_ += "...";
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores v as the root, as a new last array element or in the member the latest key() made, and
  // returns its address there. A growing array may move its finished elements, but open_ holds
  // just the enclosing containers, so its pointers stay good.
  template <class V>
  J* Put(V&& v) {
    if (open_.empty()) {
      *root_ = J(std::forward<V>(v));
      return root_;
    }
    J* top = open_.back();
    if (top->is_array()) {
      auto& arr = top->template get_ref<typename J::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = J(std::forward<V>(v));
    return slot_;
  }

  bool Open(J v) {
    // Tested before anything is stored: with a limit of 64 the 65th nested container is refused.
    // No parse_error event follows this false, so the message is set here.
    if (open_.size() >= static_cast<std::size_t>(max_depth_)) {
      error_ = "value nested too deeply (more than " + std::to_string(max_depth_) + " levels)";
      return false;
    }
    open_.push_back(Put(std::move(v)));
    return true;
  }

  // A repeated name: one member at the first place, with the last value.
  static void MergeRepeated(typename J::object_t& object) {
    // The names in this vector are const, so members cannot be shifted in place; a new list is
    // built and swapped in.
    auto& members = static_cast<typename J::object_t::Container&>(object);
    const std::size_t n = members.size();
    if (n < 2) return;
    // A first pass with a set alone leaves an object without repeats as it is. The views point at
    // names in members, which stay put until the swap.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    bool repeated = false;
    for (const auto& m : members)
      if (!seen.insert(m.first).second) {
        repeated = true;
        break;
      }
    if (!repeated) return;
    // For a:1, b:2, a:3 first becomes a→0, b→1 and value_of {2, 1, 3}; 3 equals n, so the third
    // place is dropped and the result is a:3, b:2.
    std::unordered_map<std::string_view, std::size_t> first;  // name → its first place
    std::vector<std::size_t> value_of(n, n);                    // first place → its last value; n: dropped
    for (std::size_t i = 0; i < n; ++i) {
      auto it = first.emplace(members[i].first, i).first;
      value_of[it->second] = i;
    }
    typename J::object_t::Container merged;
    merged.reserve(first.size());
    for (std::size_t i = 0; i < n; ++i)
      if (value_of[i] != n) merged.emplace_back(members[i].first, std::move(members[value_of[i]].second));
    members.swap(merged);
  }

  J* root_;
  int max_depth_;
  std::vector<J*> open_;
  J* slot_ = nullptr;
  std::string error_;
};

// The builder writes straight into *out, so a failure can leave a half-built value there, and both
// failure paths reset it to null. After that the builder's pointers lead nowhere; just its message
// is read.
template <class J>
Status Parse(std::string_view text, J* out, int max_depth) {
  *out = nullptr;
  BoundedBuilder<J> b(out, max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    *out = nullptr;
    return Status::Corruption(e.what());
  }
  if (!ok) {
    *out = nullptr;
    return Status::Corruption(b.error());
  }
  return Status::OK();
}

}  // namespace

Status ParseJson(std::string_view text, nlohmann::json* out, int max_depth) { return Parse(text, out, max_depth); }

Status ParseJson(std::string_view text, nlohmann::ordered_json* out, int max_depth) {
  return Parse(text, out, max_depth);
}

std::string JsonBrief(const nlohmann::json& v) {
  constexpr std::size_t kMaxText = 64;
  if (v.is_array()) return "array of " + std::to_string(v.size());
  if (v.is_object()) return "object of " + std::to_string(v.size());
  if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxText)
    return "string of " + std::to_string(v.get_ref<const std::string&>().size()) + " bytes";
  if (v.is_binary()) return "binary of " + std::to_string(v.get_binary().size()) + " bytes";
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zentrova
