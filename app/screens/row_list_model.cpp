/*
 * Holds a QML list's rows as maps cut down to the model's roles, each role exposed as Qt::UserRole
 * plus its position in roles_, the numbering that data(), roleNames() and updateRow() share.
 * setRows() replaces the list. When the keys before and after are each unique, it removes the rows
 * whose key is gone, then walks the new list inserting, moving up and updating in place with
 * fine-grained signals. Otherwise it resets the model. countChanged follows a setRows() call only
 * when the row count differs from its start.
 */
#include "app/screens/row_list_model.h"

#include <QSet>

namespace pellix::app {

namespace {

// Whether every row has a key of its own.
bool keysUnique(const QStringList& keys) {
    // For [a, b, a] the set holds 2 keys against 3 entries, so the answer is false; an empty list
    // gives true.
    return QSet<QString>(keys.begin(), keys.end()).size() == keys.size();
}

} // namespace

RowListModel::RowListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent)
    : QAbstractListModel(parent)
    , roles_(std::move(roles))
    , key_(QString::fromUtf8(keyRole)) {}

int RowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    // Role UserRole+1 maps to column 1, so roles_[1] names the value read; a role below UserRole
    // or past the last role gives an invalid value.
    const int column = role - Qt::UserRole;
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
        column < 0 || column >= roles_.size()) {
        return {};
    }
    return rows_[index.row()].value(QString::fromUtf8(roles_[column]));
}

QHash<int, QByteArray> RowListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i) {
        names.insert(Qt::UserRole + i, roles_[i]);
    }
    return names;
}

QVariantMap RowListModel::row(int index) const {
    return index >= 0 && index < count() ? rows_[index] : QVariantMap();
}

QVariantList RowListModel::rows() const {
    QVariantList all;
    all.reserve(rows_.size());
    for (const QVariantMap& row : rows_) {
        all.append(row);
    }
    return all;
}

QVariant RowListModel::valueAt(int index, const QString& role) const {
    return row(index).value(role);
}

QString RowListModel::keyOf(const QVariantMap& row) const {
    return row.value(key_).toString();
}

bool RowListModel::updateRow(int index, const QVariantMap& next) {
    QList<int> changed;
    for (int i = 0; i < roles_.size(); ++i) {
        const QString name = QString::fromUtf8(roles_[i]);
        // Only role names are compared, the same names setRows() keeps, so maps that differ only
        // under other names count as unchanged and emit nothing.
        if (rows_[index].value(name) != next.value(name)) {
            changed.append(Qt::UserRole + i);
        }
    }
    if (changed.isEmpty()) {
        return false;
    }
    rows_[index] = next;
    // Only the roles that differ are announced, so delegates re-read just those values.
    Q_EMIT dataChanged(this->index(index), this->index(index), changed);
    return true;
}

bool RowListModel::setRows(const QList<QVariantMap>& rows) {
    // Only the roles are kept, so that two rows compare by what the views can read.
    QList<QVariantMap> next;
    next.reserve(rows.size());
    QStringList nextKeys;
    for (const QVariantMap& row : rows) {
        QVariantMap kept;
        for (const QByteArray& role : roles_) {
            const QString name = QString::fromUtf8(role);
            if (row.contains(name)) {
                kept.insert(name, row.value(name));
            }
        }
        nextKeys.append(keyOf(kept));
        next.append(kept);
    }
    const int before = count();

    QStringList keys;
    for (const QVariantMap& row : rows_) {
        // Keys of the current rows, kept in step with rows_ through every removal, insertion and
        // move below.
        keys.append(keyOf(row));
    }
    // Rows that cannot be told apart cannot be followed: the list starts over.
    if (!keysUnique(keys) || !keysUnique(nextKeys)) {
        if (rows_ == next) {
            return false;
        }
        beginResetModel();
        rows_ = next;
        endResetModel();
        if (count() != before) {
            Q_EMIT countChanged();
        }
        return true;
    }

    bool changed = false;
    // 1. Remove the rows whose key is gone, a run of neighbours at a time, from the end.
    const QSet<QString> staying(nextKeys.begin(), nextKeys.end());
    // Scanning from the end keeps the indices of rows not yet visited valid. With keys [a, b, c,
    // d] and staying {a, d}, the run b..c is found at 1..2 and removed in one call, then the scan
    // resumes at 0.
    for (int last = count() - 1; last >= 0;) {
        if (staying.contains(keys[last])) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !staying.contains(keys[first - 1])) {
            --first;
        }
        beginRemoveRows({}, first, last);
        rows_.remove(first, last - first + 1);
        keys.remove(first, last - first + 1);
        endRemoveRows();
        changed = true;
        last = first - 1;
    }

    // 2. Walk the new list: each row is the one in place, one moved up from further down, or a
    // new one.
    for (int i = 0; i < next.size(); ++i) {
        // The search starts at i because positions before i already match the new list, so found
        // is never below i and every move goes upward. For keys [a, b, c] and new [c, a, b], c is
        // found at 2 and moved to 0, and then a and b are already in place.
        const int found = static_cast<int>(keys.indexOf(nextKeys[i], i));
        if (found < 0) {
            beginInsertRows({}, i, i);
            rows_.insert(i, next[i]);
            keys.insert(i, nextKeys[i]);
            endInsertRows();
            changed = true;
            continue;
        }
        if (found != i) {
            beginMoveRows({}, found, found, {}, i);
            rows_.move(found, i);
            keys.move(found, i);
            endMoveRows();
            changed = true;
        }
        changed = updateRow(i, next[i]) || changed;
    }

    if (count() != before) {
        Q_EMIT countChanged();
    }
    return changed;
}

} // namespace pellix::app
