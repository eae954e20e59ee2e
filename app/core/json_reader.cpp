#include "app/core/json_reader.h"

#include "app/core/failure.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix::app {

namespace {

using Json = nlohmann::ordered_json;

// Builds the document from the parser's events. The parser's own builder inserts each member
// into its object as it comes, so an object that grows copies every member read so far, deep
// values included (a pair with a constant key cannot be moved), and finds a repeated key by
// reading every key before it. Here an object's members wait in a list of their own, found
// through an index once the list is long, and the object is made once, at its end, at its final
// size.
class DocumentBuilder final : public Json::json_sax_t {
public:
    explicit DocumentBuilder(std::size_t maximumDepth) : maximumDepth_(maximumDepth) {}

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return add(Json(value));
    }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) override { return open(true); }
    bool key(string_t& value) override {
        frames_.back().key = std::move(value);
        return true;
    }
    bool end_object() override {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(frame.members.size());
        for (auto& [name, value] : frame.members) {
            // Straight onto the list: the keys are known to differ.
            members.emplace_back(std::move(name), std::move(value));
        }
        return add(std::move(object));
    }

    bool start_array(std::size_t /*elements*/) override { return open(false); }
    bool end_array() override {
        Json array(Json::value_t::array);
        array.get_ref<Json::array_t&>() = std::move(frames_.back().elements);
        frames_.pop_back();
        return add(std::move(array));
    }

    bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& /*error*/) override {
        errorPosition_ = position;
        return false;
    }

    bool tooDeep() const { return tooDeep_; }
    std::size_t errorPosition() const { return errorPosition_; }
    Json takeDocument() { return std::move(document_); }

private:
    // Up to this many members a repeated key is looked for by reading them; beyond, by index.
    static constexpr std::size_t kLinearSearchMembers = 16;

    struct Frame {
        bool object = false;
        std::vector<Json> elements;
        std::vector<std::pair<std::string, Json>> members;
        std::map<std::string, std::size_t, std::less<>> index;
        std::string key;
    };

    bool open(bool object) {
        if (frames_.size() >= maximumDepth_) {
            tooDeep_ = true;
            return false;
        }
        frames_.emplace_back().object = object;
        return true;
    }

    bool add(Json value) {
        if (frames_.empty()) {
            document_ = std::move(value);
            return true;
        }
        Frame& frame = frames_.back();
        if (!frame.object) {
            frame.elements.push_back(std::move(value));
            return true;
        }
        if (const std::optional<std::size_t> at = memberIndex(frame)) {
            frame.members[*at].second = std::move(value);
            return true;
        }
        frame.members.emplace_back(std::move(frame.key), std::move(value));
        if (frame.members.size() == kLinearSearchMembers + 1) {
            for (std::size_t i = 0; i < frame.members.size(); ++i) {
                frame.index.emplace(frame.members[i].first, i);
            }
        } else if (frame.members.size() > kLinearSearchMembers + 1) {
            frame.index.emplace(frame.members.back().first, frame.members.size() - 1);
        }
        return true;
    }

    static std::optional<std::size_t> memberIndex(const Frame& frame) {
        if (frame.members.size() <= kLinearSearchMembers) {
            for (std::size_t i = 0; i < frame.members.size(); ++i) {
                if (frame.members[i].first == frame.key) {
                    return i;
                }
            }
            return std::nullopt;
        }
        const auto found = frame.index.find(frame.key);
        return found == frame.index.end() ? std::nullopt : std::optional(found->second);
    }

    std::size_t maximumDepth_;
    std::vector<Frame> frames_;
    Json document_;
    bool tooDeep_ = false;
    std::size_t errorPosition_ = 0;
};

// Where the bracket that opens level `depth` + 1 stands, counting from 1. The parser has read
// the text up to there without fault, so brackets inside texts are the only ones to skip.
std::size_t openingPosition(std::string_view text, std::size_t depth) {
    std::size_t level = 0;
    bool inText = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inText = false;
            }
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth) {
                return i + 1;
            }
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return text.size();
}

} // namespace

nlohmann::ordered_json readJson(std::string_view text, std::size_t maximumDepth) {
    DocumentBuilder builder(maximumDepth);
    if (Json::sax_parse(text, &builder)) {
        return builder.takeDocument();
    }
    if (builder.tooDeep()) {
        throw DataError("JSON imbriqué sur plus de " + std::to_string(maximumDepth) +
                        " niveaux (octet " + std::to_string(openingPosition(text, maximumDepth)) +
                        ").");
    }
    throw DataError("JSON illisible (octet " + std::to_string(builder.errorPosition()) + ").");
}

std::size_t jsonDepth(const nlohmann::ordered_json& value) {
    // Level by level, without recursion: the value may come from anywhere.
    std::size_t depth = 0;
    std::vector<const Json*> level{&value};
    while (std::any_of(level.begin(), level.end(),
                       [](const Json* item) { return item->is_structured(); })) {
        ++depth;
        std::vector<const Json*> next;
        for (const Json* item : level) {
            if (item->is_structured()) {
                for (const Json& child : *item) {
                    next.push_back(&child);
                }
            }
        }
        level = std::move(next);
    }
    return depth;
}

} // namespace pellix::app
