// Renders every tab of the settings window and the About window, in English and in Simplified
// Chinese, into the build tree's screenshots folder, so they can be looked at after a test run.
#include "ui/settings/settings_content_view.h"

#include "storage/localization.h"
#include "ui/settings/about_window_content.h"
#include "ui/settings/advanced_settings_view.h"
#include "ui/widgets/esc_closable_window.h"
#include "ui/main_window.h"
#include "ui/settings/proxy_settings_card.h"
#include "window_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

// Drives real settings and About windows through a fixed run of states and writes a PNG of each,
// so the assertions cover switching tabs and saving files while the look is left to the reader.
// The constructor forces the language before any widget exists, since the texts are fetched as the
// widgets are built. The test body sets values through the manager, selects a tab and calls
// save(). The settings and the application-wide theme carry over from one picture to the next, so
// the order of the steps matters.
class SettingsScreenshotsTest : public test::WindowTest, public ::testing::WithParamInterface<const char *> {
protected:
    SettingsScreenshotsTest() {
        const QString language = QString::fromLatin1(GetParam());
        // The lambda holds its own copy of the language, because it is called after this
        // constructor has returned.
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{language}; });
        Localization::resetForTesting();
        QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    }
    // The language override is global to the process, so it is taken away again for the tests that
    // follow.
    ~SettingsScreenshotsTest() override {
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
    }

    // Pending layout and paint events run first, so the picture shows the finished state. A failed
    // assertion ends this helper and not the test, which goes on to the next picture. File names
    // come out like settings-media-zh-Hans.png.
    void save(QWidget &widget, const QString &name) {
        QCoreApplication::processEvents();
        const QString path = QStringLiteral(TARVIO_SCREENSHOT_DIR "/%1-%2.png").arg(name, QString::fromLatin1(GetParam()));
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }
};

TEST_P(SettingsScreenshotsTest, SavesEveryTabAndTheAboutWindow) {
    manager().settings().setRecentDownloadPaths({QStringLiteral("/home/user/Videos"), QStringLiteral("/home/user/Downloads")});
    manager().settings().setDownloadPath(QStringLiteral("/home/user/Downloads"));
    manager().settings().setSpeedLimit(QStringLiteral("2048"));

    EscClosableWindow window;
    // The window lives on the stack, so closing it must not delete it.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto *content = new SettingsContentView(manager(), &window);
    column->addWidget(content);
    window.resize(715, 715);
    window.show();

    // Indexed by tab number, so it needs one name per tab, in tab order.
    const char *names[] = {"settings-general", "settings-media", "settings-advanced", "settings-about"};
    for (int tab = 0; tab < SettingsContentView::kTabCount; ++tab) {
        ASSERT_TRUE(content->selectTab(tab));
        save(window, QString::fromLatin1(names[tab]));
    }

    // The whole Advanced pane after a port that failed: the proxy switched off and the message
    // under the switch; then the form open again on the stored SOCKS settings.
    manager().settings().setUseProxy(true);
    manager().settings().setProxyServer(QStringLiteral("127.0.0.1"));
    manager().settings().setProxyPort(QStringLiteral("1080"));
    manager().settings().setProxyType(QStringLiteral("socks"));
    manager().settings().setProxyUsername(QStringLiteral("alice"));
    ASSERT_TRUE(content->selectTab(2));
    ProxySettingsCard *proxy = content->advancedPane()->proxyCard();
    ProxyEdit edit = proxy->edit();
    edit.port = QStringLiteral("70000");
    edit.password = QStringLiteral("secret");
    proxy->setEdit(edit);
    // 70000 is above the highest port, 65535, so the pane refuses to be left and selectTab returns
    // false.
    ASSERT_FALSE(content->selectTab(0));
    window.resize(715, 800);
    save(window, QStringLiteral("settings-advanced-proxy-refused"));
    manager().settings().setUseProxy(true);
    save(window, QStringLiteral("settings-advanced-proxy"));
    // The dark window below reads the same settings and would otherwise show the proxy form open.
    manager().settings().setUseProxy(false);
    manager().settings().setProxyType(QStringLiteral("https"));
    manager().settings().setProxyUsername(QString());

    // The dark appearance, as the main window applies it to the whole application.
    MainWindow::applyTheme(QStringLiteral("dark"));
    {
        EscClosableWindow dark;
        dark.setAttribute(Qt::WA_DeleteOnClose, false);
        auto *darkColumn = new QVBoxLayout(&dark);
        darkColumn->setContentsMargins(0, 0, 0, 0);
        auto *darkContent = new SettingsContentView(manager(), &dark);
        darkColumn->addWidget(darkContent);
        dark.resize(715, 715);
        dark.show();
        save(dark, QStringLiteral("settings-general-dark"));
        ASSERT_TRUE(darkContent->selectTab(2));
        save(dark, QStringLiteral("settings-advanced-dark"));
    }
    MainWindow::applyTheme(QStringLiteral("system"));

    EscClosableWindow about;
    about.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *aboutColumn = new QVBoxLayout(&about);
    aboutColumn->setContentsMargins(0, 0, 0, 0);
    // The window takes its size from the content, so no resize is needed.
    aboutColumn->setSizeConstraint(QLayout::SetFixedSize);
    aboutColumn->addWidget(new AboutWindowContent(&about));
    about.show();
    save(about, QStringLiteral("about-window"));
}

// Test names may not contain a hyphen, so "zh-Hans" cannot serve as one; the first letter picks a
// plain name.
INSTANTIATE_TEST_SUITE_P(Languages, SettingsScreenshotsTest, ::testing::Values("en", "zh-Hans"),
                         [](const auto &info) { return info.param[0] == 'e' ? std::string("English") : std::string("Chinese"); });

} // namespace
} // namespace tarvio::ui
