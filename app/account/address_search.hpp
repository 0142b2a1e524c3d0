#pragma once
// The address-book search: the query folded as a Turkish reader compares names, and the entries
// and account devices that match it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/records.hpp"

namespace app {

// The address-book search: the text trimmed and folded (search_fold), and its ASCII digits.
struct SearchQuery {
    std::string query;
    std::string digits;
    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};
SearchQuery search_query(std::string_view text);

// Full Unicode lower-casing without regard to language (I -> i, İ -> i + combining dot).
std::string lower_case(std::string_view text);

// What searches compare: lower_case, then the combining dot above (U+0307) that İ leaves dropped
// and the dotless ı read as i, so that ŞİŞLİ, Şişli, KIRIKKALE and Kırıkkale find each other as a
// Turkish reader expects.
std::string search_fold(std::string_view text);

// An empty query matches all; else the folded name holds the query, or the ID holds the query's
// digits (never compared without digits).
bool entry_matches(std::string_view query, std::string_view query_digits, std::string_view name,
                   std::string_view id);

// The entries of the selected group (no group selected: those without one) that match.
std::vector<core::account::Entry> filter_address_book_entries(const std::vector<core::account::Entry>& entries,
                                                              const std::optional<std::string>& group,
                                                              const SearchQuery& search);

std::vector<core::account::Device> filter_account_devices(const std::vector<core::account::Device>& devices,
                                                          const SearchQuery& search);

}  // namespace app
