/*
 * Reads the maps of the printer channel's answers into LocalPrinter, PreparedLabel and
 * PrintReceipt records. Small readers fetch each key and throw engine::ValueTypeError naming it:
 * one kind of message for a missing required key, another for a value of the wrong type. Optional
 * texts read a missing or null value as empty instead of none.
 */
#include "app/models/printer.h"

#include "protocol/printer_channel.h"

namespace pellix::app {
namespace {

namespace key = protocol::printer::key;

const engine::Value& required(const engine::ValueMap& map, const char* name) {
    const engine::Value* value = map.find(name);
    if (value == nullptr) {
        throw engine::ValueTypeError(std::string("clé « ") + name + " » manquante.");
    }
    return *value;
}

QString requiredText(const engine::ValueMap& map, const char* name) {
    const engine::Value& value = required(map, name);
    if (!value.isString()) {
        throw engine::ValueTypeError(std::string("« ") + name + " » : texte attendu.");
    }
    return QString::fromStdString(value.asString());
}

// Missing or null reads as empty; another type is a type error.
QString optionalText(const engine::ValueMap& map, const char* name) {
    const engine::Value& value = map.get(name);
    if (value.isNull()) {
        return {};
    }
    if (!value.isString()) {
        throw engine::ValueTypeError(std::string("« ") + name + " » : texte attendu.");
    }
    return QString::fromStdString(value.asString());
}

double requiredNumber(const engine::ValueMap& map, const char* name) {
    const engine::Value& value = required(map, name);
    if (!value.isNumber()) {
        throw engine::ValueTypeError(std::string("« ") + name + " » : nombre attendu.");
    }
    // Returns asDouble for any value that isNumber accepts, so the width and height always come
    // out as doubles.
    return value.asDouble();
}

} // namespace

LocalPrinter LocalPrinter::fromMap(const engine::Value& value) {
    const engine::ValueMap& map = value.asMap();
    // The accessible flag is checked before any other key. After it, the braced initializer's
    // arguments run left to right, so the keys are checked in the order id, name, error, issue,
    // status note.
    const engine::Value& accessible = required(map, key::kAccessible);
    if (!accessible.isBool()) {
        throw engine::ValueTypeError(std::string("« ") + key::kAccessible +
                                     " » : booléen attendu.");
    }
    return LocalPrinter{requiredText(map, key::kId),
                        requiredText(map, key::kName),
                        accessible.asBool(),
                        optionalText(map, key::kError),
                        optionalText(map, key::kIssue),
                        optionalText(map, key::kStatusNote)};
}

PreparedLabel PreparedLabel::fromMap(const engine::Value& value) {
    const engine::ValueMap& map = value.asMap();
    const engine::Value& preview = required(map, key::kPreview);
    // The preview must hold bytes. A text or any other type is refused, even though the field is a
    // QByteArray.
    if (!preview.isBytes()) {
        throw engine::ValueTypeError(std::string("« ") + key::kPreview + " » : octets attendus.");
    }
    const engine::Bytes& png = preview.asBytes();
    // The preview bytes are copied into the QByteArray. The width and height are checked after the
    // id and name, in the order of the initializer.
    return PreparedLabel{
        requiredText(map, key::kId), requiredText(map, key::kName),
        QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size())),
        requiredNumber(map, key::kWidthMm), requiredNumber(map, key::kHeightMm)};
}

PrintReceipt PrintReceipt::fromMap(const engine::Value& value) {
    const engine::ValueMap& map = value.asMap();
    // All three keys are required, error included: an empty error text passes, but a missing one
    // fails.
    return PrintReceipt{requiredText(map, key::kState), requiredText(map, key::kAttemptId),
                        requiredText(map, key::kError)};
}

} // namespace pellix::app
