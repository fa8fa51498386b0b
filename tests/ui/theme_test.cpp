// The two themes as a user sees them, read back from the rendered widgets: the task list's
// empty area changes with the theme at once, a disabled Add button has no colour of its own,
// and the round close icon's cross stands out from its circle in either theme.
#include "ui/main_window.h"

#include "manager/operations/task_operations.h"
#include "ui/download_list_screen.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/task_list_view.h"
#include "ui/list/task_row_delegate.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/main_toolbar.h"
#include "ui/widgets/action_button.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>

#include <cmath>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;

class ThemeTest : public test::WindowTest {
protected:
    ~ThemeTest() override { MainWindow::applyTheme(QStringLiteral("system")); }

    static QImage rendered(QWidget &widget) {
        QCoreApplication::processEvents();
        return widget.grab().toImage();
    }

    // The contrast ratio of two colours as the web's accessibility rules define it: 1 (none) to
    // 21 (black on white); readable small text asks for 4.5.
    static double contrast(const QColor &a, const QColor &b) {
        auto luminance = [](const QColor &colour) {
            auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
        };
        const double lighter = std::max(luminance(a), luminance(b));
        const double darker = std::min(luminance(a), luminance(b));
        return (lighter + 0.05) / (darker + 0.05);
    }

    // Pixels of a clearly coloured hue (not grey, not faint) in `image`.
    static int colouredPixels(const QImage &image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                if (colour.hsvSaturation() > 120 && colour.value() > 100)
                    ++count;
            }
        }
        return count;
    }
};

// Below the last row, the list shows the window's background of the theme in force, also right
// after a switch (the rows and the area below them are painted anew, without a restart).
TEST_F(ThemeTest, TheAreaBelowTheRowsFollowsTheThemeAtOnce) {
    addTask(QStringLiteral("one.mp4"), DownloadState::downloading, 0.3);
    addTask(QStringLiteral("two.mp4"), DownloadState::failed, 0.1);
    manager().settings().setAppTheme(QStringLiteral("light"));
    MainWindow window(manager());
    window.resize(1200, 800);
    window.show();

    const struct {
        const char *theme;
        bool dark;
    } switches[] = {{"dark", true}, {"light", false}, {"dark", true}};
    for (const auto &step : switches) {
        SCOPED_TRACE(step.theme);
        manager().settings().setAppTheme(QString::fromLatin1(step.theme));
        TaskListView *list = window.screen()->listView();
        ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
        const QImage shown = rendered(*list->viewport());
        const int belowRows = 2 * TaskRowDelegate::kRowHeight + 40;
        ASSERT_GT(shown.height(), belowRows + 10);
        const QColor empty = shown.pixelColor(shown.width() / 2, belowRows);
        const QColor row = shown.pixelColor(shown.width() - 5, TaskRowDelegate::kRowHeight / 2);
        if (step.dark) {
            EXPECT_LT(empty.lightness(), 80) << empty.name().toStdString();
            EXPECT_LT(row.lightness(), 80) << row.name().toStdString();
        } else {
            EXPECT_GT(empty.lightness(), 200) << empty.name().toStdString();
            EXPECT_GT(row.lightness(), 200) << row.name().toStdString();
        }
    }

    // With no task at all the empty state fills the list's place, dark as well.
    manager().removeAllItems();
    if (manager().operations().deleteFilesQuestion().has_value())
        manager().operations().confirmPendingRemoval(false);
    QWidget *emptyState = window.screen()->emptyState();
    ASSERT_TRUE(waitUntil([&] { return emptyState->isVisible(); }));
    const QImage shown = rendered(window);
    const QPoint corner = emptyState->mapTo(&window, QPoint(5, 5));
    EXPECT_LT(shown.pixelColor(corner).lightness(), 80);
}

// The Add button waits for a link: until then it shows no green (nor any other colour), in
// either theme; with a link it is green.
TEST_F(ThemeTest, ADisabledAddButtonHasNoColour) {
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        manager().settings().setAppTheme(QString::fromLatin1(theme));
        MainWindow window(manager());
        window.show();
        MainToolbar *toolbar = window.screen()->toolbar();
        ASSERT_FALSE(toolbar->addButton()->isEnabled());
        EXPECT_EQ(colouredPixels(rendered(*toolbar->addButton())), 0);
        toolbar->urlField()->setText(test::localUrl(QStringLiteral("clip/one")));
        ASSERT_TRUE(toolbar->addButton()->isEnabled());
        const QImage enabled = rendered(*toolbar->addButton());
        EXPECT_GT(colouredPixels(enabled), enabled.width() * enabled.height() / 2);
    }
}

// The cross of the detail view's close icon is cut out of its circle: it shows the sheet's
// background, so it stands out from the circle in the light and in the dark theme alike.
TEST_F(ThemeTest, TheCloseIconsCrossStandsOutFromItsCircle) {
    ThumbnailLoader thumbnails(m_services.services());
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        MainWindow::applyTheme(QString::fromLatin1(theme));
        DownloadItem item;
        item.fileName = QStringLiteral("one.mp4");
        TaskDetailView view(item, std::nullopt, QStringLiteral("/dl"), thumbnails);
        view.show();
        QAbstractButton *close = view.closeIconButton();
        const QImage shown = rendered(*close);
        const QRect icon(QPoint(0, 0), close->iconSize());
        const QPoint centre = QRect(QPoint(0, 0), close->size()).center();
        // The centre lies on the cross; 5 px above it the circle has no cross.
        const QColor cross = shown.pixelColor(centre);
        const QColor circle = shown.pixelColor(centre - QPoint(0, icon.height() * 5 / 18));
        EXPECT_GE(contrast(cross, circle), 4.5) << cross.name().toStdString() << " on " << circle.name().toStdString();
    }
}

} // namespace
} // namespace tarvio::ui
