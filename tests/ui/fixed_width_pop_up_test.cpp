// The choice control: its separator rule, the menu kept while the items stay, the selection
// kept in step in both directions.
#include "ui/sheets/fixed_width_pop_up.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

QList<PopUpItem> items(std::initializer_list<const char *> names) {
    QList<PopUpItem> result;
    for (const char *name : names)
        result.append({QString::fromLatin1(name).toUpper(), QString::fromLatin1(name)});
    return result;
}

// The rows of the list: a title, or "--" for a separator.
QStringList rows(const FixedWidthPopUp &popUp) {
    QStringList result;
    for (int i = 0; i < popUp.count(); ++i)
        result.append(popUp.itemData(i).isValid() ? popUp.itemText(i) : QStringLiteral("--"));
    return result;
}

TEST(FixedWidthPopUpTest, SeparatorSetsTheLastItemsApart) {
    const struct {
        int separatorBeforeLastN;
        QStringList rows;
    } cases[] = {
        {1, {"A", "B", "--", "C"}}, {3, {"--", "A", "B", "C"}}, {4, {"A", "B", "C"}},
        {0, {"A", "B", "C"}},       {-2, {"A", "B", "C"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.separatorBeforeLastN);
        FixedWidthPopUp popUp(240, 24);
        popUp.setItems(items({"a", "b", "c"}), c.separatorBeforeLastN);
        EXPECT_EQ(rows(popUp), c.rows);
        EXPECT_EQ(popUp.size(), QSize(240, 24));
    }
}

TEST(FixedWidthPopUpTest, SelectionBothWays) {
    FixedWidthPopUp popUp(240, 24);
    QSignalSpy picks(&popUp, &FixedWidthPopUp::selectionChanged);
    popUp.setItems(items({"mp4", "webm"}));
    popUp.setSelection(QStringLiteral("webm"));
    EXPECT_EQ(popUp.currentTag(), QStringLiteral("webm"));
    // Setting from outside announces nothing; a value no item carries changes nothing.
    popUp.setSelection(QStringLiteral("mkv"));
    EXPECT_EQ(popUp.currentTag(), QStringLiteral("webm"));
    EXPECT_EQ(picks.count(), 0);
    // A pick announces its tag once.
    ASSERT_TRUE(popUp.pick(QStringLiteral("mp4")));
    ASSERT_EQ(picks.count(), 1);
    EXPECT_EQ(picks.at(0).at(0).toString(), QStringLiteral("mp4"));
    EXPECT_FALSE(popUp.pick(QStringLiteral("mkv")));
    EXPECT_EQ(picks.count(), 1);

    // The same items again keep the list and what it shows.
    popUp.setItems(items({"mp4", "webm"}));
    EXPECT_EQ(popUp.currentTag(), QStringLiteral("mp4"));
    // Items whose titles stay but whose tags change hand out the new tags.
    popUp.setItems({{QStringLiteral("MP4"), QStringLiteral("mp4-new")}, {QStringLiteral("WEBM"), QStringLiteral("webm-new")}});
    ASSERT_TRUE(popUp.pick(QStringLiteral("webm-new")));
    EXPECT_EQ(picks.last().at(0).toString(), QStringLiteral("webm-new"));
}

} // namespace
} // namespace tarvio::ui
