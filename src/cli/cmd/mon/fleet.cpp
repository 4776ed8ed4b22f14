/*
 * Holds the helpers shared by the fleet monitor's data layer and screens: health names and badges,
 * the category-to-kind mapping, and a wall clock in milliseconds. FleetContext resolves each
 * variable through the injected lookup, else the command's environment, else as unset. Every
 * QEL_MON_* parser goes through decimal_u64, then applies its own minimum, cap or default. The two
 * text shorteners count or cut only at UTF-8 character starts, so neither splits a multi-byte
 * character.
 */
#include "cli/cmd/mon/fleet.hpp"

#include "cli/context.hpp"

#include <charconv>
#include <chrono>

namespace qel::cli {

namespace {

// A whole decimal number of digits only (no sign, no blanks), as a u64.
std::optional<std::uint64_t> decimal_u64(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    // Base-10 from_chars plus the end check rejects "+5", "-5", " 5", "5x" and any value past the
    // u64 range.
    auto [end, ec] = std::from_chars(first, last, v, 10);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return v;
}

// Continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view health_name(Health h) {
    switch (h) {
        case Health::Aborted: return "ABORTED";
        case Health::Stuck: return "STUCK";
        case Health::Lagging: return "LAGGING";
        case Health::Unknown: return "UNKNOWN";
        case Health::Idle: return "IDLE";
        case Health::Healthy: return "HEALTHY";
    }
    // Reached only for a value outside the enumerators.
    return "UNKNOWN";
}

std::string_view health_badge(Health h) {
    switch (h) {
        case Health::Aborted: return "\u25CFA";
        case Health::Stuck: return "\u25CFS";
        case Health::Lagging: return "\u25CFL";
        case Health::Unknown: return "\u25D0U";
        case Health::Idle: return "\u00B7I";
        case Health::Healthy: return "\u25CBH";
    }
    return "\u25D0U";
}

NodeKind node_kind_of(std::uint32_t category) {
    if (category == 1) return NodeKind::Indicator;
    if (category == 2) return NodeKind::Strategy;
    return NodeKind::Other;
}

const UsersIndex& FleetSnapshot::user_names() const {
    // A function-local static, so a snapshot without an index can still hand out a reference to an
    // empty map.
    static const UsersIndex none;
    return users ? *users : none;
}

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives 0, as the unsigned return requires.
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // Whole seconds and the sub-second rest are converted separately. Example: 1.234567 s gives
    // 1000 + 234 = 1234 ms.
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::optional<std::string> FleetContext::var(std::string_view name) const {
    // An injected lookup always wins, even when it answers none; the command's environment is
    // consulted only without one.
    if (env) return env(name);
    if (command == nullptr) return std::nullopt;
    const auto value = command->env.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::int64_t FleetContext::now() const {
    return now_ms ? now_ms() : static_cast<std::int64_t>(now_unix_ms());
}

std::chrono::milliseconds FleetContext::read_timeout() const {
    const auto text = var("QEL_MON_READ_TIMEOUT_MS");
    return read_timeout_from(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::chrono::milliseconds read_timeout_from(std::optional<std::string_view> text) {
    const auto v = decimal_u64(text);
    // Beyond a year is as good as unbounded and keeps the timer arithmetic far from overflow.
    constexpr std::uint64_t cap = 366ULL * 24 * 3600 * 1000;
    // Example: "100" is below 250 and gives the 10 s default; "abc" gives the default too; a huge
    // value is cut to 366 days.
    if (v && *v >= READ_TIMEOUT_MIN_MS) return std::chrono::milliseconds(std::min(*v, cap));
    return READ_TIMEOUT_DEFAULT;
}

std::uint32_t fetch_conns_from(std::optional<std::string_view> text, std::size_t deployments) {
    std::uint64_t n = FETCH_CONNS_DEFAULT;
    if (text) {
        const auto v = decimal_u64(text);
        // Example: "0" gives 1, "40" gives 16, and a non-number keeps 8.
        if (v) n = *v == 0 ? 1 : std::min<std::uint64_t>(*v, FETCH_CONNS_MAX);
    }
    n = std::min<std::uint64_t>(n, deployments);
    // With 0 deployments the min gives 0, which this raises back to 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

std::chrono::milliseconds enrich_budget_from(std::optional<std::string_view> text) {
    const auto v = decimal_u64(text);
    constexpr std::uint64_t cap = 366ULL * 24 * 3600 * 1000;
    if (v && *v >= ENRICH_BUDGET_MIN_MS) return std::chrono::milliseconds(std::min(*v, cap));
    return ENRICH_BUDGET_DEFAULT;
}

std::optional<std::uint32_t> fault_session_from(std::optional<std::string_view> text) {
    const auto v = decimal_u64(text);
    // Anything past the u32 range gives none rather than a wrapped value.
    if (!v || *v > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::string truncate_chars(std::string_view text, std::size_t max) {
    // Character starts: every byte that is not a UTF-8 continuation byte.
    std::size_t chars = 0;
    for (unsigned char c : text) chars += is_utf8_continuation(c) ? 0 : 1;
    // Example: "héllo" with max 3 has 5 characters, so keep is 2. The loop stops at byte 3, the
    // start of the third character, giving "hé…".
    if (chars <= max) return std::string(text);
    // With max 0 even the ellipsis does not fit, so the result is empty.
    if (max == 0) return {};
    std::size_t keep = max - 1;
    std::size_t i = 0;
    std::size_t seen = 0;
    for (; i < text.size(); ++i) {
        if (!is_utf8_continuation(static_cast<unsigned char>(text[i]))) {
            if (seen == keep) break;
            ++seen;
        }
    }
    return std::string(text.substr(0, i)) + "\u2026";
}

std::string short_id(std::string_view text) {
    if (text.empty()) return "strategy";
    if (text.size() <= 10) return std::string(text);
    std::size_t cut = 8;
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace qel::cli
