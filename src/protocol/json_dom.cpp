#include "protocol/json_dom.hpp"

#include "protocol/peer_text.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qel::protocol {

namespace {

// An object's members as the vector they are: ordered_map's own operator[] and emplace look the
// key up.
using Members = Json::object_t::Container;

Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

// Up to this many members, repeated keys are found by comparing each with those before it.
constexpr std::size_t kFewMembers = 16;

// Moves the kept members to the front, in order, and drops the rest. A member's key is const: it
// is copied into a plain pair first, so that nothing is torn down until the copy has been made.
void drop_members(Members& members, const std::vector<bool>& dropped) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (dropped[i]) continue;
        if (kept != i) {
            std::pair<std::string, Json> moving(members[i].first, std::move(members[i].second));
            std::destroy_at(&members[kept]);
            std::construct_at(&members[kept], std::move(moving.first), std::move(moving.second));
        }
        ++kept;
    }
    while (members.size() > kept) members.pop_back();
}

// Members appended as read may repeat a key: each repeat hands its value to the first member of
// that key and goes. A large object's members are sorted by key hash, then key, to find repeats:
// the hash is not keyed, so a peer can make keys collide, but colliding keys then cost a string
// comparison each within the sort, never a search each. The sort's slots take a third of the
// member table, less than the old copy a growing table keeps while it moves (which
// json_footprint counts), and they are gone before the next table grows.
void merge_repeated_keys(Members& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    std::vector<bool> dropped;
    auto drop = [&](std::size_t first, std::size_t repeat) {
        if (dropped.empty()) dropped.resize(n);
        members[first].second = std::move(members[repeat].second);
        dropped[repeat] = true;
    };
    if (n <= kFewMembers) {
        for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[j].first == members[i].first) {
                    drop(j, i);
                    break;
                }
            }
        }
    } else {
        struct Slot {
            std::size_t hash;
            std::size_t index;
        };
        std::vector<Slot> slots(n);
        const std::hash<std::string_view> hash;
        for (std::size_t i = 0; i < n; ++i) slots[i] = Slot{hash(members[i].first), i};
        std::sort(slots.begin(), slots.end(), [&](const Slot& a, const Slot& b) {
            if (a.hash != b.hash) return a.hash < b.hash;
            if (const int c = members[a.index].first.compare(members[b.index].first); c != 0) return c < 0;
            return a.index < b.index;
        });
        // Repeats of one key lie together, in the order read: the last value is handed over last.
        auto same_key = [&](const Slot& a, const Slot& b) {
            return a.hash == b.hash && members[a.index].first == members[b.index].first;
        };
        for (std::size_t first = 0, s = 1; s < n; ++s) {
            if (same_key(slots[first], slots[s])) {
                drop(slots[first].index, slots[s].index);
            } else {
                first = s;
            }
        }
    }
    if (!dropped.empty()) drop_members(members, dropped);
}

// Builds the value as the reader reports it. A member is appended with its key, without looking
// the key up; repeats are merged once the object ends. Containers on the stack never move while
// they are open: only the innermost one grows.
class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit DomBuilder(Json& root) : root_(root) {}

    bool null() {
        place(Json(nullptr));
        return true;
    }
    bool boolean(bool v) {
        place(Json(v));
        return true;
    }
    bool number_integer(number_integer_t v) {
        place(Json(v));
        return true;
    }
    bool number_unsigned(number_unsigned_t v) {
        place(Json(v));
        return true;
    }
    bool number_float(number_float_t v, const string_t&) {
        place(Json(v));
        return true;
    }
    // Texts and keys are copied, not moved: the reader's buffer grows by doubling and is kept for
    // the next token, and a copy holds no more than the text.
    bool string(string_t& v) {
        place(Json(v));
        return true;
    }
    bool binary(binary_t& v) {
        place(Json(std::move(v)));
        return true;
    }
    bool start_object(std::size_t) {
        stack_.push_back(&place(Json(Json::value_t::object)));
        return true;
    }
    bool key(string_t& k) {
        members_of(*stack_.back()).emplace_back(k, nullptr);
        return true;
    }
    bool end_object() {
        merge_repeated_keys(members_of(*stack_.back()));
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(&place(Json(Json::value_t::array)));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
        error = without_json_excerpt(ex.what(), last_token);
        return false;
    }

    std::string error;

private:
    // The value's place: the root, the next element of the open array, or the value of the member
    // just appended to the open object.
    Json& place(Json&& value) {
        if (stack_.empty()) return root_ = std::move(value);
        Json& open = *stack_.back();
        if (open.is_array()) return open.get_ref<Json::array_t&>().emplace_back(std::move(value));
        return members_of(open).back().second = std::move(value);
    }

    Json& root_;
    std::vector<Json*> stack_;
};

}  // namespace

std::expected<Json, std::string> parse_json_dom(std::string_view text) {
    Json root;
    DomBuilder builder(root);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return root;
}

}  // namespace qel::protocol
