/*
 * Filters the address book and the device list by what the user types. The text becomes a
 * SearchQuery once, holding a folded form for names and its bare digits for ids, and both filters
 * test each row through entry_matches. Names are folded the same way as the query, which is what
 * makes the two comparable. Results are copies in the original order.
 */
#include "app/account/address_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace app {

std::string lower_case(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string search_fold(std::string_view text) {
    const std::string lower = lower_case(text);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        const auto cp = base::next_utf8(lower, i);
        // Root-locale lower-casing turns "İ" into "i" plus a combining dot, U+0307. Dropping the
        // dot and mapping "ı" to "i" makes "İ", "I", "ı" and "i" all match.
        if (cp == U'\u0307') continue;
        if (cp == U'\u0131') {
            out += 'i';
            continue;
        }
        out.append(lower, start, i - start);
    }
    return out;
}

SearchQuery search_query(std::string_view text) {
    SearchQuery q;
    q.query = search_fold(base::trim_white_space(text));
    for (const char c : q.query) {
        // Typing "12 34-5" gives the digits "12345", so an id is found however it was spaced.
        if (c >= '0' && c <= '9') q.digits += c;
    }
    return q;
}

bool entry_matches(std::string_view query, std::string_view query_digits, std::string_view name, std::string_view id) {
    if (query.empty()) return true;
    if (search_fold(name).find(query) != std::string::npos) return true;
    // Empty digits must be ruled out first, since an empty string is found in every id.
    return !query_digits.empty() && id.find(query_digits) != std::string_view::npos;
}

std::vector<core::account::Entry> filter_address_book_entries(const std::vector<core::account::Entry>& entries,
                                                              const std::optional<std::string>& group,
                                                              const SearchQuery& search) {
    std::vector<core::account::Entry> out;
    for (const auto& e : entries) {
        // The group must match exactly; with none chosen, entries that have a group are skipped.
        if (e.group_id != group) continue;
        if (entry_matches(search.query, search.digits, e.alias, e.device_id)) out.push_back(e);
    }
    return out;
}

std::vector<core::account::Device> filter_account_devices(const std::vector<core::account::Device>& devices,
                                                          const SearchQuery& search) {
    std::vector<core::account::Device> out;
    for (const auto& d : devices) {
        if (entry_matches(search.query, search.digits, d.alias, d.device_id)) out.push_back(d);
    }
    return out;
}

}  // namespace app
