/*
 * Implements the ordered text-keyed map and the Value helpers. A ValueMap keeps its entries in a
 * vector in first-insertion order. With 16 entries or fewer a lookup scans them; above that,
 * index_ maps each key to its position, so set and erase must keep index_ in step with entries_.
 * set, find and erase all look up through indexOf, where entries_.size() means absent. The rest
 * gives French type names for errors, English type names, and readable debug text.
 */
#include "engine/value.h"

#include <cstdio>
#include <type_traits>

namespace pellix::engine {

// Lists grow by moving their values, never by copying them.
static_assert(std::is_nothrow_move_constructible_v<Value>);

// Goes through set, so a key given twice keeps its first position and takes its last value.
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

std::size_t ValueMap::indexOf(std::string_view key) const {
    if (entries_.size() <= kLinearSearchEntries) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) {
                return i;
            }
        }
        return entries_.size();
    }
    const auto found = index_.find(key);
    return found == index_.end() ? entries_.size() : found->second;
}

void ValueMap::rebuildIndex() {
    index_.clear();
    if (entries_.size() <= kLinearSearchEntries) {
        return;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_.emplace(entries_[i].first, i);
    }
}

void ValueMap::set(std::string key, Value value) {
    const std::size_t at = indexOf(key);
    if (at < entries_.size()) {
        entries_[at].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    // Example: the 17th entry builds the whole index at once, and the 18th and later each add only
    // their own key; at 16 entries or fewer index_ stays empty.
    if (entries_.size() == kLinearSearchEntries + 1) {
        rebuildIndex();
    } else if (entries_.size() > kLinearSearchEntries + 1) {
        index_.emplace(entries_.back().first, entries_.size() - 1);
    }
}

const Value* ValueMap::find(std::string_view key) const {
    const std::size_t at = indexOf(key);
    return at < entries_.size() ? &entries_[at].second : nullptr;
}

const Value& ValueMap::get(std::string_view key) const {
    // A function-local static, so the reference returned for an absent key stays valid after the
    // call.
    static const Value null;
    const Value* value = find(key);
    return value != nullptr ? *value : null;
}

bool ValueMap::erase(std::string_view key) {
    const std::size_t at = indexOf(key);
    if (at == entries_.size()) {
        return false;
    }
    // Dropping back to 16 entries leaves index_ empty after the rebuild, which matches the scan
    // indexOf then uses.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    // Every later entry moved up by one; erasing is rare, so the index is simply rebuilt.
    rebuildIndex();
    return true;
}

bool ValueMap::operator==(const ValueMap& other) const {
    // Compares entries in order, so two maps with the same keys inserted in another order differ;
    // index_ is derived and not compared.
    return entries_ == other.entries_;
}

double Value::asDouble() const {
    if (const auto* integer = std::get_if<std::int64_t>(&data_)) {
        // Integers above 2^53 lose precision here: 2^53 + 1 reads as 2^53.
        return static_cast<double>(*integer);
    }
    return get<double>("nombre décimal");
}

const char* Value::typeName(Type type) {
    switch (type) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return "booléen";
    case Type::Int:
        return "entier";
    case Type::Double:
        return "nombre décimal";
    case Type::String:
        return "texte";
    case Type::ByteArray:
        return "octets";
    case Type::List:
        return "liste";
    case Type::Map:
        return "table";
    }
    return "inconnu";
}

const char* toString(Value::Type type) {
    switch (type) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Bool:
        return "bool";
    case Value::Type::Int:
        return "int";
    case Value::Type::Double:
        return "double";
    case Value::Type::String:
        return "string";
    case Value::Type::ByteArray:
        return "bytes";
    case Value::Type::List:
        return "list";
    case Value::Type::Map:
        return "map";
    }
    return "?";
}

std::string Value::debugString() const {
    switch (type()) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return asBool() ? "true" : "false";
    case Type::Int:
        return std::to_string(asInt());
    case Type::Double: {
        char buffer[32];
        // Seventeen significant digits are enough to tell any two doubles apart; 0.1 prints as
        // 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", asDouble());
        return buffer;
    }
    case Type::String:
        return '"' + asString() + '"';
    case Type::ByteArray:
        return "bytes[" + std::to_string(asBytes().size()) + "]";
    case Type::List: {
        std::string text = "[";
        for (const auto& item : asList()) {
            // A length above 1 means an item already follows the bracket, so a separator goes
            // first.
            text += (text.size() > 1 ? ", " : "") + item.debugString();
        }
        return text + "]";
    }
    case Type::Map: {
        std::string text = "{";
        for (const auto& [key, item] : asMap()) {
            text += (text.size() > 1 ? ", " : "") + ('"' + key + "\": ") + item.debugString();
        }
        return text + "}";
    }
    }
    return "?";
}

} // namespace pellix::engine
