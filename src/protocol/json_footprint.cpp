#include "protocol/json_footprint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace qel::protocol {

namespace {

// A malloc block holding `bytes`.
constexpr std::size_t heap_block(std::size_t bytes) {
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// The block of a string's text: none while it fits in place (15 bytes and the terminator).
constexpr std::size_t text_block(std::size_t capacity) { return capacity > 15 ? heap_block(capacity + 1) : 0; }

constexpr std::size_t kValueSlot = sizeof(Json);
constexpr std::size_t kMemberSlot = sizeof(Json::object_t::value_type);  // key and value
constexpr std::size_t kArrayHead = heap_block(sizeof(Json::array_t));
constexpr std::size_t kObjectHead = heap_block(sizeof(Json::object_t));
constexpr std::size_t kStringHead = heap_block(sizeof(Json::string_t));

// The table of n elements after growing one at a time by doubling.
std::size_t grown_table(std::size_t n, std::size_t slot) { return n == 0 ? 0 : heap_block(std::bit_ceil(n) * slot); }

// Bytes that end a number or literal: structure, white space and a quote.
constexpr std::array<bool, 256> kEndsScalar = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("\",:[]{} \t\n\r")) table[c] = true;
    return table;
}();

// The closing quote of the string whose text starts at p, or end.
const char* closing_quote(const char* p, const char* end) {
    while (p < end) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) return end;
        const char* q = quote;
        while (q > p && q[-1] == '\\') --q;
        if ((quote - q) % 2 == 0) return quote;
        p = quote + 1;
    }
    return end;
}

}  // namespace

JsonFootprint json_footprint(std::string_view text, std::size_t max_depth) {
    struct Open {
        std::size_t commas = 0;
        bool object = false;
        bool filled = false;      // something stands inside
        bool expect_key = false;  // an object's next text is a key
    };
    std::vector<Open> stack;
    Open* top = nullptr;  // the innermost open container; a pointer, for the sanitized build's sake
    JsonFootprint out;
    std::size_t longest_token = 0;
    std::size_t largest_table = 0;
    auto close = [&] {
        const std::size_t elements = top->filled ? top->commas + 1 : 0;
        const std::size_t table = grown_table(elements, top->object ? kMemberSlot : kValueSlot);
        out.held_bytes += (top->object ? kObjectHead : kArrayHead) + table;
        largest_table = std::max(largest_table, table);
        stack.pop_back();
        top = stack.empty() ? nullptr : &stack.back();
    };

    const bool* const ends_scalar = kEndsScalar.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p) {
            case '"': {
                const char* closing = closing_quote(p + 1, end);
                // The raw length: escapes only ever shorten the text they stand for.
                const auto length = static_cast<std::size_t>(closing - (p + 1));
                longest_token = std::max(longest_token, length);
                // A key lives inside its member; a value string is an object of its own.
                const bool key = top != nullptr && top->expect_key;
                out.held_bytes += (key ? 0 : kStringHead) + text_block(length);
                if (top != nullptr) {
                    top->filled = true;
                    top->expect_key = false;
                }
                p = closing + (closing < end ? 1 : 0);
                continue;
            }
            case '{':
            case '[':
                if (stack.size() >= max_depth) {
                    out.too_deep = true;
                    return out;
                }
                if (top != nullptr) top->filled = true;
                stack.push_back(Open{0, *p == '{', false, *p == '{'});
                top = &stack.back();
                break;
            case '}':
            case ']':
                if (top != nullptr) close();
                break;
            case ',':
                if (top != nullptr) {
                    ++top->commas;
                    top->expect_key = top->object;
                }
                break;
            case ':': case ' ': case '\t': case '\n': case '\r':
                break;
            default: {
                // A number or literal: no block of its own, only its slot.
                const char* start = p;
                while (p < end && !ends_scalar[static_cast<unsigned char>(*p)]) ++p;
                longest_token = std::max(longest_token, static_cast<std::size_t>(p - start));
                if (top != nullptr) top->filled = true;
                continue;
            }
        }
        ++p;
    }
    while (top != nullptr) close();
    // The reader gathers each token in one buffer that grows by doubling and lives as long as the
    // parse; a table that doubles holds its old copy while it moves.
    if (longest_token > 15) out.held_bytes += heap_block(2 * longest_token);
    out.held_bytes += largest_table / 2;
    return out;
}

std::size_t json_held_bytes(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            const auto& members = value.get_ref<const Json::object_t&>();
            std::size_t bytes = kObjectHead;
            if (members.capacity() > 0) bytes += heap_block(members.capacity() * kMemberSlot);
            for (const auto& [key, member] : members) bytes += text_block(key.capacity()) + json_held_bytes(member);
            return bytes;
        }
        case Json::value_t::array: {
            const auto& elements = value.get_ref<const Json::array_t&>();
            std::size_t bytes = kArrayHead;
            if (elements.capacity() > 0) bytes += heap_block(elements.capacity() * kValueSlot);
            for (const Json& element : elements) bytes += json_held_bytes(element);
            return bytes;
        }
        case Json::value_t::string:
            return kStringHead + text_block(value.get_ref<const Json::string_t&>().capacity());
        case Json::value_t::binary: {
            const auto& bytes = value.get_ref<const Json::binary_t&>();
            return heap_block(sizeof(Json::binary_t)) + (bytes.capacity() > 0 ? heap_block(bytes.capacity()) : 0);
        }
        default:
            return 0;
    }
}

}  // namespace qel::protocol
