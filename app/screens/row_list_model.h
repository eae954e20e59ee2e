#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace pellix::app {

// The rows of one list of a screen, each a set of named values (the roles), for a QML view.
//
// A new list is taken in place: rows are matched by their key role, those gone are removed, new
// ones inserted, moved ones moved, and only the values that differ are announced as changed. The
// delegates of the rows that stay keep their items, and with them their state and keyboard focus.
class RowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `roles` are the names the delegates read; `keyRole` is one of them and tells rows apart.
    RowListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    bool isEmpty() const { return rows_.isEmpty(); }
    // One row's values by role name; empty outside the list.
    QVariantMap row(int index) const;
    // Every row, in order.
    QVariantList rows() const;
    // The value of a role in a row, for the views; invalid outside the list.
    Q_INVOKABLE QVariant valueAt(int index, const QString& role) const;

    // Takes the new list in place; answers whether anything changed. Values under names other
    // than the roles are ignored.
    bool setRows(const QList<QVariantMap>& rows);

Q_SIGNALS:
    void countChanged();

private:
    QString keyOf(const QVariantMap& row) const;
    // Replaces the row at `index` by `next` and announces the roles whose values differ.
    bool updateRow(int index, const QVariantMap& next);

    QList<QByteArray> roles_;
    QString key_;
    QList<QVariantMap> rows_;
};

} // namespace pellix::app
