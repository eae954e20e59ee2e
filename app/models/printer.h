#pragma once

#include "engine/value.h"

#include <QByteArray>
#include <QString>

// The records of the printer channel's answers. Reading one fails with engine::ValueTypeError
// when a required key is missing or holds another type.
namespace pellix::app {

// A label printer attached to this computer.
struct LocalPrinter {
    QString id;
    QString name;
    bool accessible = false;
    QString error;      // why it could not be opened; empty when accessible
    QString issue;      // a paper, cover or online problem; empty when ready
    QString statusNote; // set when the status could not be read

    static LocalPrinter fromMap(const engine::Value& map);
    bool operator==(const LocalPrinter&) const = default;
};

// A label rendered by the native side and kept there until it is printed.
struct PreparedLabel {
    QString id;
    QString name;
    QByteArray preview; // PNG
    double widthMM = 0;
    double heightMM = 0;

    static PreparedLabel fromMap(const engine::Value& map);
    bool operator==(const PreparedLabel&) const = default;
};

// What a print attempt did: "submitted_to_device", "failed_before_send" or "needs_review".
struct PrintReceipt {
    QString state;
    QString attemptID;
    QString error;

    static PrintReceipt fromMap(const engine::Value& map);
    bool operator==(const PrintReceipt&) const = default;
};

} // namespace pellix::app
