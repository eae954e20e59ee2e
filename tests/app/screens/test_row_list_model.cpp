// The rows of a screen's list, taken in place: rows that stay keep their place in the views.

#include "app/screens/row_list_model.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pellix::app::testing {
namespace {

// A row "key" with its text: "a" → {key: a, text: a}; "a=x" → {key: a, text: x}.
QVariantMap rowOf(const QString& spec) {
    // Splitting "a=x" on '=' gives ["a", "x"]; with no '=' the list is ["a"], so value(1,
    // parts[0]) falls back to the key and "a" becomes {key: a, text: a}.
    const QStringList parts = spec.split(QLatin1Char('='));
    return {{QStringLiteral("key"), parts[0]}, {QStringLiteral("text"), parts.value(1, parts[0])}};
}

QList<QVariantMap> rowsOf(const QString& specs) {
    QList<QVariantMap> rows;
    // SkipEmptyParts makes "" give an empty list and keeps repeated spaces from making rows with
    // an empty key.
    for (const QString& spec : specs.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        rows.append(rowOf(spec));
    }
    return rows;
}

// Inverse of rowsOf, so the model can be compared to a case as one string: {key: b, text: x} is
// written "b=x", while {key: a, text: a} is written plain "a".
QString specsOf(const RowListModel& model) {
    QStringList specs;
    for (int i = 0; i < model.count(); ++i) {
        const QVariantMap row = model.row(i);
        const QString key = row.value(QStringLiteral("key")).toString();
        const QString text = row.value(QStringLiteral("text")).toString();
        specs.append(text == key ? key : key + QLatin1Char('=') + text);
    }
    return specs.join(QLatin1Char(' '));
}

TEST(RowListModelTest, ANewListIsTakenRowByRowAndTheRowsThatStayKeepTheirIndexes) {
    struct Case {
        const char* before;
        const char* after;
        // The rows whose values are announced as changed.
        int changed;
        // True when at least one rowsInserted or rowsRemoved signal is expected; reorders alone
        // must raise neither.
        bool anyInsertedOrRemoved;
    };
    // "a b c" -> "c b a" expects no insertion, no removal and no change, so the rows are moved. "a
    // b c d" -> "d=y b x" expects one change (d's text), the removal of a and c, and the insertion
    // of x.
    const Case cases[] = {
        {"", "a b c", 0, true},          {"a b c", "a b c", 0, false},
        {"a b c", "", 0, true},          {"a b c", "a c", 0, true},
        {"a b c", "b c", 0, true},       {"a c", "a b c", 0, true},
        {"a b c", "c b a", 0, false},    {"a b c", "a b=x c", 1, false},
        {"a b c d", "d=y b x", 1, true}, {"a b", "c d", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        // The first argument lists the roles and "key" names the one that identifies rows; roles
        // are numbered from Qt::UserRole in the given order, so key is read back at Qt::UserRole
        // below.
        RowListModel model({"key", "text"}, "key");
        // The tester checks the model's consistency on every signal it emits, and Fatal stops at
        // the first broken rule.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        // The first fill happens before the spies exist, so only the signals of the second setRows
        // are counted.
        model.setRows(rowsOf(QString::fromLatin1(c.before)));
        // Each row that stays is followed by its index, wherever it goes.
        QList<QPersistentModelIndex> kept;
        QStringList keptKeys;
        const QList<QVariantMap> after = rowsOf(QString::fromLatin1(c.after));
        // The persistent indexes must be taken before the update. Only rows whose key is also in
        // the new list are tracked, because rows that leave are expected to lose their index.
        for (int i = 0; i < model.count(); ++i) {
            const QString key = model.row(i).value(QStringLiteral("key")).toString();
            if (std::any_of(after.begin(), after.end(), [&](const QVariantMap& row) {
                    return row.value(QStringLiteral("key")).toString() == key;
                })) {
                kept.append(QPersistentModelIndex(model.index(i)));
                keptKeys.append(key);
            }
        }
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        // setRows returns whether anything changed.
        const bool any = model.setRows(after);

        EXPECT_EQ(specsOf(model), QString::fromLatin1(c.after));
        // Two specs name the same rows exactly when their strings are equal, so the return value
        // must be true exactly when the strings differ.
        EXPECT_EQ(any, QString::fromLatin1(c.before) != QString::fromLatin1(c.after));
        EXPECT_EQ(reset.count(), 0);
        EXPECT_EQ(changed.count(), c.changed);
        EXPECT_EQ(inserted.count() + removed.count() > 0, c.anyInsertedOrRemoved);
        for (int i = 0; i < kept.size(); ++i) {
            // A kept index that is still valid and now reads its own key shows that the row was
            // moved or updated in place, not removed and inserted again.
            ASSERT_TRUE(kept[i].isValid()) << keptKeys[i].toStdString();
            EXPECT_EQ(kept[i].data(Qt::UserRole).toString(), keptKeys[i]);
        }
    }
}

TEST(RowListModelTest, OnlyTheRolesThatDifferAreAnnouncedAndOtherNamesAreIgnored) {
    // Roles here are key at Qt::UserRole, text at Qt::UserRole + 1 and active at Qt::UserRole + 2.
    RowListModel model({"key", "text", "active"}, "key");
    model.setRows({{{QStringLiteral("key"), QStringLiteral("a")},
                    {QStringLiteral("text"), QStringLiteral("A")},
                    {QStringLiteral("active"), false}}});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy count(&model, &RowListModel::countChanged);

    // A name that is no role changes nothing.
    EXPECT_FALSE(model.setRows({{{QStringLiteral("key"), QStringLiteral("a")},
                                 {QStringLiteral("text"), QStringLiteral("A")},
                                 {QStringLiteral("active"), false},
                                 {QStringLiteral("other"), 1}}}));
    // The extra "other" entry is not a role, so the row counts as equal and setRows returns false
    // with no signal.
    EXPECT_EQ(changed.count(), 0);

    EXPECT_TRUE(model.setRows({{{QStringLiteral("key"), QStringLiteral("a")},
                                {QStringLiteral("text"), QStringLiteral("A")},
                                {QStringLiteral("active"), true}}}));
    ASSERT_EQ(changed.count(), 1);
    // The third argument of dataChanged is the list of changed roles. Only active, at Qt::UserRole
    // + 2, differs, so key and text are not announced.
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{Qt::UserRole + 2});
    EXPECT_EQ(model.data(model.index(0), Qt::UserRole + 2).toBool(), true);
    EXPECT_EQ(model.valueAt(0, QStringLiteral("text")).toString(), QStringLiteral("A"));
    // Row 1 does not exist in a one-row list, so valueAt gives an invalid QVariant instead of a
    // value.
    EXPECT_FALSE(model.valueAt(1, QStringLiteral("text")).isValid());
    EXPECT_EQ(count.count(), 0) << "the count did not change";
    EXPECT_EQ(model.roleNames().value(Qt::UserRole + 1), QByteArray("text"));
}

// Key "a" appears twice, so rows cannot be matched by key. The model resets once, and countChanged
// fires once because the list grows from 2 to 3 rows.
TEST(RowListModelTest, RowsWithTheSameKeyStartTheListOver) {
    RowListModel model({"key", "text"}, "key");
    model.setRows(rowsOf(QStringLiteral("a b")));
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy count(&model, &RowListModel::countChanged);
    EXPECT_TRUE(model.setRows(rowsOf(QStringLiteral("a a=x b"))));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(specsOf(model), QStringLiteral("a a=x b"));
    // Setting the same duplicated list again is still recognised as equal: it returns false and
    // causes no second reset.
    EXPECT_FALSE(model.setRows(rowsOf(QStringLiteral("a a=x b"))));
    EXPECT_EQ(reset.count(), 1);
}

} // namespace
} // namespace pellix::app::testing
