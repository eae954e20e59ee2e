#include "engine/value.h"

#include <cstdio>

namespace pellix::engine {

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

void ValueMap::set(std::string key, Value value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const Value* ValueMap::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

const Value& ValueMap::get(std::string_view key) const {
    static const Value null;
    const Value* value = find(key);
    return value != nullptr ? *value : null;
}

bool ValueMap::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool ValueMap::operator==(const ValueMap& other) const {
    return entries_ == other.entries_;
}

double Value::asDouble() const {
    if (const auto* integer = std::get_if<std::int64_t>(&data_)) {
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
