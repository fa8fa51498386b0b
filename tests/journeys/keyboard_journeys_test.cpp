// A user who never touches the mouse: addresses typed into the field, Return there, Return or Esc
// on the sheet that comes, every key through the display's keyboard, so that it reaches only the
// window that has the keyboard. On the bare display and under a window manager, where a sheet
// that opens without the keyboard, away from the main window, or leaves the main window without
// the keyboard when it goes, stops the journey.
#include "journeys/journey_fixture.h"

#include <QLineEdit>

namespace tarvio::test::journey {
namespace {

enum class Display { bare, windowManager };

class KeyboardJourney : public Journey, public ::testing::WithParamInterface<Display> {
protected:
    // Waits until the address field has the keyboard, types `url` and presses Return there;
    // gives the sheet that comes once it is ready for keys.
    ui::SheetDialog *offer(const QString &url) {
        auto *field = visible<QLineEdit>(u8("urlField"));
        EXPECT_NE(field, nullptr);
        if (!field)
            return nullptr;
        if (!waitUntil([&] { return hasKeyboard(*field->window(), *field); }, kPatience)) {
            ADD_FAILURE() << "the address field does not have the keyboard before " << url.toStdString();
            return nullptr;
        }
        EXPECT_TRUE(typeText(url));
        EXPECT_TRUE(pressKey(u8("Return")));
        auto *download = waitForVisible<QAbstractButton>(u8("downloadButton"));
        EXPECT_NE(download, nullptr) << "no sheet for " << url.toStdString();
        ui::SheetDialog *sheet = download ? sheetOf(*download) : nullptr;
        if (!sheet)
            return nullptr;
        const auto ready = sheetIsReadyForKeys(*sheet);
        EXPECT_TRUE(ready) << "for " << url.toStdString();
        return ready ? sheet : nullptr;
    }
};

TEST_P(KeyboardJourney, TwentyDirectFilesOneAfterAnotherWithTheKeyboardAlone) {
    if (GetParam() == Display::windowManager)
        underWindowManager();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kFiles = 20;
    QStringList urls;
    QList<QByteArray> bodies;
    for (int i = 1; i <= kFiles; ++i) {
        const QString path = u8("/files/part-%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        bodies.append(serveFile(path, 48 * 1024 + i));
        urls.append(m_server.url(path).toString());
    }

    launch();
    // Esc on the first sheet: it goes, and nothing is added.
    ui::SheetDialog *sheet = offer(urls.first());
    ASSERT_NE(sheet, nullptr);
    shot(u8("offered"));
    ASSERT_TRUE(pressKey(u8("Escape")));
    ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }, kPatience)) << "Esc did not close the sheet";
    EXPECT_EQ(shownUrls(), QStringList());

    for (const QString &url : urls) {
        SCOPED_TRACE(url.toStdString());
        sheet = offer(url);
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(pressKey(u8("Return")));
        ASSERT_TRUE(waitUntil([&] { return rowOf(url) >= 0 && !sheet->isVisible(); }, kPatience))
            << "Return did not download from the sheet";
    }
    shot(u8("added"));

    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(waitForState(urls[i], DownloadState::completed)) << urls[i].toStdString();
    shot(u8("completed"));
    ASSERT_EQ(downloadedFiles().size(), kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const QString file = downloads() + u8("/part-%1.bin").arg(i + 1, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(sha256Of(file), sha256Of(bodies[i])) << file.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, KeyboardJourney, ::testing::Values(Display::bare, Display::windowManager),
                         [](const auto &info) {
                             return std::string(info.param == Display::bare ? "BareDisplay" : "WindowManager");
                         });

} // namespace
} // namespace tarvio::test::journey
