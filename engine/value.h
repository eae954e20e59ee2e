#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellix::engine {

class Value;

using Bytes = std::vector<std::uint8_t>;
using ValueList = std::vector<Value>;

// A map with text keys that keeps the order in which keys were first inserted. Lookups and
// insertions take logarithmic time once the map is large (a decoded channel map may hold tens of
// thousands of keys); small maps, by far the most common, are searched in place.
class ValueMap {
public:
    using Entry = std::pair<std::string, Value>;

    ValueMap() = default;
    ValueMap(std::initializer_list<Entry> entries);

    // Sets a key; a new key goes to the end, an existing one keeps its place.
    void set(std::string key, Value value);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value of a key, or null when it is absent.
    const Value& get(std::string_view key) const;
    bool erase(std::string_view key);

    // Defined below Value: the entries' type must be complete before the vector is asked
    // anything (clang checks this where the function is written).
    std::size_t size() const;
    bool empty() const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const ValueMap& other) const;

private:
    // Up to this many entries a search reads them in order; beyond, the index is kept.
    static constexpr std::size_t kLinearSearchEntries = 16;

    std::size_t indexOf(std::string_view key) const;
    void rebuildIndex();

    std::vector<Entry> entries_;
    // Position of each key in entries_; empty while the map is small.
    std::map<std::string, std::size_t, std::less<>> index_;
};

// Raised when a value is read as a type it does not hold.
class ValueTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value that can cross a method channel: null, bool, 64-bit integer, double, UTF-8 text,
// bytes, list, or a map with text keys in insertion order.
class Value {
public:
    enum class Type { Null, Bool, Int, Double, String, ByteArray, List, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    Value(int value) : data_(std::int64_t{value}) {}
    Value(std::int64_t value) : data_(value) {}
    Value(double value) : data_(value) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(Bytes value) : data_(std::move(value)) {}
    Value(ValueList value) : data_(std::move(value)) {}
    Value(ValueMap value) : data_(std::move(value)) {}

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isString() const { return type() == Type::String; }
    bool isBytes() const { return type() == Type::ByteArray; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Strict readers: a value of another type raises ValueTypeError ("type attendu : texte,
    // reçu : entier.").
    bool asBool() const { return get<bool>("booléen"); }
    std::int64_t asInt() const { return get<std::int64_t>("entier"); }
    // An integer reads as a double too.
    double asDouble() const;
    const std::string& asString() const { return get<std::string>("texte"); }
    const Bytes& asBytes() const { return get<Bytes>("octets"); }
    const ValueList& asList() const { return get<ValueList>("liste"); }
    const ValueMap& asMap() const { return get<ValueMap>("table"); }

    // Pointer readers: null when the value holds another type.
    const bool* ifBool() const { return std::get_if<bool>(&data_); }
    const std::int64_t* ifInt() const { return std::get_if<std::int64_t>(&data_); }
    const std::string* ifString() const { return std::get_if<std::string>(&data_); }
    const Bytes* ifBytes() const { return std::get_if<Bytes>(&data_); }
    const ValueList* ifList() const { return std::get_if<ValueList>(&data_); }
    const ValueMap* ifMap() const { return std::get_if<ValueMap>(&data_); }

    bool operator==(const Value& other) const { return data_ == other.data_; }

    // A short readable form for diagnostics and test failures.
    std::string debugString() const;

private:
    template <typename T> const T& get(const char* expected) const {
        if (const T* value = std::get_if<T>(&data_)) {
            return *value;
        }
        // French: the application shows this text to the user.
        throw ValueTypeError(std::string("type attendu : ") + expected +
                             ", reçu : " + typeName(type()) + ".");
    }
    // The French name of a type, for ValueTypeError.
    static const char* typeName(Type type);

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, ValueList,
                 ValueMap>
        data_;
};

inline std::size_t ValueMap::size() const {
    return entries_.size();
}

inline bool ValueMap::empty() const {
    return entries_.empty();
}

const char* toString(Value::Type type);

// Lets GoogleTest print values in failure messages.
inline void PrintTo(const Value& value, std::ostream* out);

} // namespace pellix::engine

#include <ostream>

inline void pellix::engine::PrintTo(const Value& value, std::ostream* out) {
    *out << value.debugString();
}
