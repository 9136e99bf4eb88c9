/*
 * Parses JSON through a SAX handler that builds the same tree a plain parse would, but records
 * keys that appear twice in one object and refuses nesting past kMaxJsonDepth. StrictSax keeps a
 * stack of pointers to the containers still open, and each value is placed into the top one, under
 * the last key seen when that container is an object. parse_json_strict drives the handler, and
 * strip_duplicate_markers later removes the records before a value is echoed.
 */
#include "core/commands/strict_json.h"

#include <string>
#include <vector>

namespace sorvik {

namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, marking repeated keys.
class StrictSax : public nlohmann::json_sax<Json> {
public:
    explicit StrictSax(Json& root) : root_(root) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(v)); }

    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        Json* obj = place(Json::object());
        stack_.push_back(obj);
        return true;
    }
    bool key(string_t& k) override {
        Json& obj = *stack_.back();
        // A repeated key is appended to the object's marker array, which is made on the first
        // repeat. For example, {"a":1,"a":2} ends as {"a":2} plus a marker listing "a", and a
        // third "a" would list it twice.
        if (obj.contains(k)) {
            Json& marks = obj[kDuplicateKeysMember];
            if (!marks.is_array()) marks = Json::array();
            marks.push_back(k);
        }
        key_ = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Json* arr = place(Json::array());
        stack_.push_back(arr);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Checked before a container is pushed, so the 129th nested level is refused. Returning false
    // ends the parse with this reason kept in error_.
    bool too_deep() {
        if (stack_.size() < kMaxJsonDepth) return false;
        error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return true;
    }
    // The first value becomes the root itself. A child's pointer stays valid while it is open
    // because its parent gets no new members until that child closes and is popped.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        parent[key_] = std::move(value);
        return &parent[key_];
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
    Json root;
    StrictSax sax(root);
    // strict true demands one complete value with nothing after it; the last argument false means
    // comments are not accepted.
    bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) return fail(sax.error().empty() ? "invalid JSON" : sax.error());
    return root;
}

// Recurses through every nested object and array, so markers are removed at each level, not only
// the top.
Json strip_duplicate_markers(Json value) {
    if (value.is_object()) {
        value.erase(kDuplicateKeysMember);
        for (auto& [k, v] : value.items()) v = strip_duplicate_markers(std::move(v));
    } else if (value.is_array()) {
        for (auto& v : value) v = strip_duplicate_markers(std::move(v));
    }
    return value;
}

}  // namespace sorvik
