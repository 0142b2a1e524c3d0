#include "core/json/strict_json.hpp"

namespace core::json {
std::string positioned(std::string_view what, Position pos) {
    return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}
std::optional<std::uint64_t> Value::as_u64() const { return std::nullopt; }
std::optional<std::int64_t> Value::as_i64() const { return std::nullopt; }
std::vector<const Value*> Value::find_all(std::string_view) const { return {}; }
base::Result<Value> parse(std::string_view, std::size_t) { return base::fail("not yet"); }
}  // namespace core::json
