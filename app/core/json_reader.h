#pragma once

// The one reader of JSON that reaches the station from outside: the answers of a Pellix instance
// and the saved relay state.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pellix::app {

// Far above any answer or saved state (a few levels each), far below what copying or writing a
// document level by level can take.
inline constexpr std::size_t kMaximumJsonDepth = 512;

// Reads one JSON document, keys in the order written; a repeated key keeps its first place and
// its last value. Arrays and objects nested deeper than `maximumDepth` are refused.
//
// Takes time in proportion to the text: repeated keys are found through an index, and nothing
// is copied while the document grows.
//
// Throws DataError naming what is wrong and where, never with bytes of the text (which may hold
// a token): "JSON illisible (octet N)." or "JSON imbriqué sur plus de 512 niveaux (octet N).",
// N counting from 1.
nlohmann::ordered_json readJson(std::string_view text,
                                std::size_t maximumDepth = kMaximumJsonDepth);

// How many arrays and objects are nested in a value, itself included: 0 for a number or a text,
// 1 for {"a": 1}, 2 for [[]].
std::size_t jsonDepth(const nlohmann::ordered_json& value);

} // namespace pellix::app
