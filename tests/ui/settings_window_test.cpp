// The settings window: every pane's controls bound both ways to the manager's settings (and so
// to the settings store), the folder picker, the tabs and their rebuild on a language change,
// the proxy card's validation and saving, and the About views.
#include "ui/settings/settings_content_view.h"

#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "storage/app_version.h"
#include "storage/localization.h"
#include "support/scripted_secret_service.h"
#include "ui/settings/about_view.h"
#include "ui/settings/about_window_content.h"
#include "ui/widgets/action_button.h"
#include "ui/settings/advanced_settings_view.h"
#include "ui/settings/download_path_picker.h"
#include "ui/widgets/esc_closable_window.h"
#include "ui/settings/general_settings_view.h"
#include "ui/main_window.h"
#include "ui/settings/media_settings_view.h"
#include "ui/settings/proxy_settings_card.h"
#include "ui/settings/settings_pop_up.h"
#include "ui/settings/settings_toggle_row.h"
#include "ui/widgets/toggle_switch.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;

// Drives a live settings window with simulated clicks and key presses, then compares the control,
// the manager's settings and the stored JSON value. This fixture opens the window on the first
// tab; the proxy fixture further down derives from it, switches the proxy on and opens the
// Advanced tab. Leaving that tab or closing the window is what validates and saves the proxy form,
// and a refusal holds the pane once. Panes are replaced on tab changes and rebuilds, so tests look
// controls up again afterwards. The pop-up, the frameless window and the About views are tested
// without the fixture.
class SettingsWindowTest : public test::WindowTest {
protected:
    // The window is made on the heap because it deletes itself when closed, which several proxy
    // tests wait for. The base fixture is already constructed here, so manager() can be used.
    SettingsWindowTest() {
        m_window = new EscClosableWindow;
        auto *column = new QVBoxLayout(m_window);
        column->setContentsMargins(0, 0, 0, 0);
        m_content = new SettingsContentView(manager(), m_window);
        column->addWidget(m_content);
        m_window->resize(715, 715);
        m_window->show();
    }
    // A test may have closed the window already; the pointer is then null and the delete does
    // nothing. Otherwise the window goes here, before the base fixture and the services that its
    // controls are bound to.
    ~SettingsWindowTest() override { delete m_window.data(); }

    platform::SettingsStore &store() { return *m_services.services().settings; }
    // Reads the store directly, past the manager, so a value that was only changed in memory does
    // not pass. An empty optional means that the key has no entry, which is not the same as an
    // entry with an empty string.
    std::optional<QJsonValue> stored(const char *key) { return store().value(QString::fromLatin1(key)); }

    // Clicks a tab as the user does.
    void clickTab(int tab) { QTest::mouseClick(m_content->tabButtons().at(tab), Qt::LeftButton); }

    // Becomes null when the window is destroyed, which is how the closing tests see that it has
    // really gone.
    QPointer<EscClosableWindow> m_window;
    // Owned by the window and not tracked, so it must not be used once the window has closed.
    SettingsContentView *m_content = nullptr;
};

using Getter = bool (DownloadSettings::*)() const;
using Setter = void (DownloadSettings::*)(bool);

// Runs one round trip per switch: a click has to reach the manager and the store, and a write
// through the manager has to reach the switch and the store. A new switch needs just a row in the
// table.
TEST_F(SettingsWindowTest, SwitchesFollowTheManagerBothWays) {
    const struct {
        int tab;
        // A function and not a pointer, because the row belongs to a pane that is looked up after
        // its tab has been opened.
        std::function<SettingsToggleRow *(SettingsContentView &)> row;
        Getter get;
        Setter set;
        const char *key;
    } cases[] = {
        {0, [](auto &c) { return c.generalPane()->autoStartRow(); }, &DownloadSettings::autoStart, &DownloadSettings::setAutoStart, "autoStart"},
        {0, [](auto &c) { return c.generalPane()->notificationsRow(); }, &DownloadSettings::showNotifications,
         &DownloadSettings::setShowNotifications, "showNotifications"},
        {0, [](auto &c) { return c.generalPane()->deleteFilesRow(); }, &DownloadSettings::deleteFilesOnRemove,
         &DownloadSettings::setDeleteFilesOnRemove, "deleteFilesOnRemove"},
        {2, [](auto &c) { return c.advancedPane()->dragDropRow(); }, &DownloadSettings::enableDragDrop,
         &DownloadSettings::setEnableDragDrop, "enableDragDrop"},
        {2, [](auto &c) { return c.advancedPane()->clipboardRow(); }, &DownloadSettings::enableClipboardDetect,
         &DownloadSettings::setEnableClipboardDetect, "enableClipboardDetect"},
        {2, [](auto &c) { return c.advancedPane()->browserCookieRow(); }, &DownloadSettings::enableAutoBrowserCookie,
         &DownloadSettings::setEnableAutoBrowserCookie, "enableAutoBrowserCookie"},
        {2, [](auto &c) { return c.advancedPane()->proxyCard()->proxySwitchRow(); }, &DownloadSettings::useProxy,
         &DownloadSettings::setUseProxy, "useProxy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        clickTab(c.tab);
        ASSERT_EQ(m_content->selectedTab(), c.tab);
        SettingsToggleRow *row = c.row(*m_content);
        // The starting value is read and not assumed, so the test works for switches that are on
        // by default and for those that are off.
        const bool before = (manager().settings().*c.get)();
        EXPECT_EQ(row->isOn(), before);

        QTest::mouseClick(row->toggle(), Qt::LeftButton);
        EXPECT_EQ((manager().settings().*c.get)(), !before);
        EXPECT_EQ(stored(c.key), QJsonValue(!before));
        EXPECT_EQ(row->isOn(), !before);

        (manager().settings().*c.set)(before);
        // Nothing was clicked this time, so the switch can only have moved because it follows the
        // manager's change. The write also puts the setting back for the next row.
        EXPECT_EQ(row->isOn(), before);
        EXPECT_EQ(stored(c.key), QJsonValue(before));
    }
}

// The text counterpart of the switch test, with two additions: the exact tags in menu order, and
// what a pop-up shows when the setting holds a value that it has no item for.
TEST_F(SettingsWindowTest, PopUpsFollowTheManagerBothWays) {
    using TextGetter = QString (DownloadSettings::*)() const;
    using TextSetter = void (DownloadSettings::*)(const QString &);
    const struct {
        int tab;
        std::function<SettingsPopUp *(SettingsContentView &)> popUp;
        TextGetter get;
        TextSetter set;
        const char *key;
        QStringList tags;
        // The tag chosen in the menu, and below it the one written through the manager. They
        // differ in every row, so the second write is a real change that the pop-up has to follow.
        const char *picked;
        const char *fromManager;
    } cases[] = {
        {0, [](auto &c) { return c.generalPane()->themePopUp(); }, &DownloadSettings::appTheme, &DownloadSettings::setAppTheme,
         "appTheme", {"system", "light", "dark"}, "dark", "light"},
        {1, [](auto &c) { return c.mediaPane()->formatPopUp(); }, &DownloadSettings::defaultVideoFormat,
         &DownloadSettings::setDefaultVideoFormat, "defaultVideoFormat", {"auto", "mp4", "webm"}, "webm", "mp4"},
        {1, [](auto &c) { return c.mediaPane()->qualityPopUp(); }, &DownloadSettings::defaultQuality,
         &DownloadSettings::setDefaultQuality, "defaultQuality",
         {"auto", "8k", "4k", "2k", "1080p", "720p", "480p", "360p"}, "4k", "720p"},
        {1, [](auto &c) { return c.mediaPane()->subtitlePopUp(); }, &DownloadSettings::defaultSubtitle,
         &DownloadSettings::setDefaultSubtitle, "defaultSubtitle", {"none", "system"}, "none", "system"},
        {1, [](auto &c) { return c.mediaPane()->audioTrackPopUp(); }, &DownloadSettings::defaultAudioTrack,
         &DownloadSettings::setDefaultAudioTrack, "defaultAudioTrack", {"default", "system"}, "default", "system"},
        {1, [](auto &c) { return c.mediaPane()->coverFormatPopUp(); }, &DownloadSettings::defaultCoverFormat,
         &DownloadSettings::setDefaultCoverFormat, "defaultCoverFormat", {"original", "jpeg", "webp"}, "webp", "jpeg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        clickTab(c.tab);
        SettingsPopUp *popUp = c.popUp(*m_content);
        EXPECT_EQ(popUp->tags(), c.tags);
        EXPECT_EQ(popUp->size(), QSize(200, 24));
        EXPECT_EQ(popUp->selectedTag(), (manager().settings().*c.get)());

        // Acts as the user's choice. It returns false for a tag that the menu lacks, so a misspelt
        // row stops here.
        ASSERT_TRUE(popUp->pick(QString::fromLatin1(c.picked)));
        EXPECT_EQ((manager().settings().*c.get)(), QString::fromLatin1(c.picked));
        EXPECT_EQ(stored(c.key), QJsonValue(QString::fromLatin1(c.picked)));

        // The theme rebuilds the window's content: look the control up again.
        (manager().settings().*c.set)(QString::fromLatin1(c.fromManager));
        // Lets the work posted by the write run before the control is looked up; after a theme
        // change the old pop-up pointer must not be used.
        QCoreApplication::processEvents();
        EXPECT_EQ(c.popUp(*m_content)->selectedTag(), QString::fromLatin1(c.fromManager));
        // A value no item carries leaves the pop-up as it was; a pop-up made for it (the theme
        // rebuilds the content) shows no item rather than a value that is not stored.
        (manager().settings().*c.set)(QStringLiteral("written-by-an-older-version"));
        QCoreApplication::processEvents();
        // The view compares the characters; comparing two plain char pointers would compare
        // addresses.
        const bool rebuilt = QByteArrayView(c.key) == "appTheme";
        EXPECT_EQ(c.popUp(*m_content)->selectedTag(), rebuilt ? QString() : QString::fromLatin1(c.fromManager));
    }
}

// Nothing is picked or written before these checks, so the tags come from the defaults. Changing a
// default changes the behaviour for everybody who has never touched that setting, and this test
// makes such a change visible.
TEST_F(SettingsWindowTest, MediaDefaultsWithNothingStored) {
    clickTab(1);
    MediaSettingsView *media = m_content->mediaPane();
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->formatPopUp()->selectedTag(), QStringLiteral("auto"));
    EXPECT_EQ(media->qualityPopUp()->selectedTag(), QStringLiteral("auto"));
    EXPECT_EQ(media->subtitlePopUp()->selectedTag(), QStringLiteral("system"));
    EXPECT_EQ(media->audioTrackPopUp()->selectedTag(), QStringLiteral("system"));
    EXPECT_EQ(media->coverFormatPopUp()->selectedTag(), QStringLiteral("original"));
}

TEST_F(SettingsWindowTest, SpeedLimitFieldIsTrimmedAndStored) {
    QLineEdit *field = m_content->generalPane()->speedLimitField();
    EXPECT_EQ(field->placeholderText(), L(QStringLiteral("advanced.unlimited")));
    // The keys arrive one at a time and the field trims as they do, so neither the leading blanks
    // nor the trailing one survive, and the number is stored without waiting for the field to lose
    // focus.
    QTest::keyClicks(field, QStringLiteral("  512 "));
    EXPECT_EQ(field->text(), QStringLiteral("512"));
    EXPECT_EQ(manager().settings().speedLimit(), QStringLiteral("512"));
    EXPECT_EQ(stored("speedLimit"), QJsonValue(QStringLiteral("512")));
    // The text counts units of 1024 bytes: 512 * 1024 = 524288 bytes per second.
    EXPECT_EQ(manager().settings().speedLimitBytesPerSecForDownloads(), 524288);

    field->selectAll();
    // The first key replaces the selected text. A comma is accepted as the decimal separator, so
    // the limit is 1.5 * 1024 = 1536, while the store keeps the text as it was typed.
    QTest::keyClicks(field, QStringLiteral("1,5"));
    EXPECT_EQ(stored("speedLimit"), QJsonValue(QStringLiteral("1,5")));
    EXPECT_EQ(manager().settings().speedLimitBytesPerSecForDownloads(), 1536);

    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // An emptied field removes the entry instead of storing an empty string, so the setting is
    // back to having nothing stored.
    EXPECT_FALSE(stored("speedLimit").has_value());
    EXPECT_TRUE(field->text().isEmpty());

    manager().settings().setSpeedLimit(QStringLiteral("2048"));
    EXPECT_EQ(field->text(), QStringLiteral("2048"));
}

TEST_F(SettingsWindowTest, FolderPickerListsRecentFoldersAndAssignsTheDownloadFolder) {
    // With B as the recent folder and A as the current one, the menu has to list A, then B, then
    // the item that opens the chooser.
    manager().settings().setRecentDownloadPaths({QStringLiteral("/data/B")});
    manager().settings().setDownloadPath(QStringLiteral("/data/A"));
    DownloadPathPicker *picker = m_content->generalPane()->pathPicker();
    SettingsPopUp *popUp = picker->popUp();
    EXPECT_EQ(popUp->tags(), (QStringList{"/data/A", "/data/B", DownloadPathPicker::kChooseFolderTag}));
    // tags() leaves the separator out but count() includes it: two folders, the separator and the
    // choose-folder item make four rows.
    EXPECT_EQ(popUp->count(), 4);  // with the separator before the choose-folder item
    EXPECT_EQ(popUp->titles().last(), L(QStringLiteral("general.chooseFolder")));
    EXPECT_EQ(popUp->selectedTag(), QStringLiteral("/data/A"));

    // B was already in the list, so picking it moves it to the front instead of adding it twice:
    // A, B becomes B, A.
    ASSERT_TRUE(popUp->pick(QStringLiteral("/data/B")));
    EXPECT_EQ(manager().settings().downloadPath(), QStringLiteral("/data/B"));
    EXPECT_EQ(stored("downloadPath"), QJsonValue(QStringLiteral("/data/B")));
    EXPECT_EQ(stored("recentDownloadPaths"), QJsonValue(QJsonArray{"/data/B", "/data/A"}));
    EXPECT_EQ(popUp->tags().first(), QStringLiteral("/data/B"));

    // A cancelled chooser changes nothing and the pop-up shows the current folder again.
    int chooserRuns = 0;
    // Empty stands for a cancelled chooser. The lambda below refers to this variable, so later
    // steps change the answer by assigning to it, without installing another chooser.
    std::optional<QString> answer;
    QStringList openedIn;
    picker->setFolderChooser([&](QWidget *, const QString &startFolder) {
        ++chooserRuns;
        openedIn.append(startFolder);
        return answer;
    });
    ASSERT_TRUE(popUp->pick(QString::fromLatin1(DownloadPathPicker::kChooseFolderTag)));
    EXPECT_EQ(chooserRuns, 1);
    // "/data/B" does not exist: the chooser opens in the nearest folder above it that does.
    EXPECT_EQ(openedIn, QStringList{QStringLiteral("/")});
    EXPECT_EQ(manager().settings().downloadPath(), QStringLiteral("/data/B"));
    EXPECT_EQ(manager().settings().recentDownloadPaths(), (QStringList{"/data/B", "/data/A"}));
    // The choose-folder item is an action and not a value, so it must not stay selected after a
    // cancel.
    EXPECT_EQ(popUp->selectedTag(), QStringLiteral("/data/B"));

    // Chosen folders go to the front; five are kept.
    for (const char *folder : {"/data/C", "/data/D", "/data/E", "/data/F"}) {
        answer = QString::fromLatin1(folder);
        ASSERT_TRUE(popUp->pick(QString::fromLatin1(DownloadPathPicker::kChooseFolderTag)));
    }
    // Starting from B, A, the four choices put C, D, E and F in front one after the other. That
    // makes F, E, D, C, B, A, and the sixth folder, A, drops off.
    EXPECT_EQ(manager().settings().downloadPath(), QStringLiteral("/data/F"));
    EXPECT_EQ(popUp->tags(), (QStringList{"/data/F", "/data/E", "/data/D", "/data/C", "/data/B",
                                          DownloadPathPicker::kChooseFolderTag}));
    EXPECT_EQ(popUp->selectedTag(), QStringLiteral("/data/F"));
}

TEST_F(SettingsWindowTest, LanguageChangeRebuildsTheContentOnTheSameTab) {
    QSignalSpy languageChanges(&manager().settings(), &DownloadSettings::interfaceLanguageChanged);
    // Guarded pointers to parts of the old content; they turn null when the rebuild has destroyed
    // it.
    QPointer<QWidget> oldPane = m_content->currentPane();
    QPointer<QAbstractButton> oldTab = m_content->tabButtons().first();
    SettingsPopUp *language = m_content->generalPane()->languagePopUp();
    EXPECT_EQ(language->tags(), (QStringList{"system", "en", "zh-Hans"}));
    // The first title is skipped because the "system" item is translated. The language names are
    // written in their own language, so a reader can find theirs whatever the interface is set to.
    EXPECT_EQ(language->titles().mid(1), (QStringList{"English", QStringLiteral("简体中文")}));

    ASSERT_TRUE(language->pick(QStringLiteral("en")));
    EXPECT_EQ(stored("interfaceLanguage"), QJsonValue(QStringLiteral("en")));
    EXPECT_EQ(languageChanges.count(), 1);
    // The old content goes once the control that changed the language has returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(oldPane.isNull());
    EXPECT_TRUE(oldTab.isNull());
    EXPECT_EQ(m_content->selectedTab(), 0);
    ASSERT_NE(m_content->generalPane(), nullptr);
    EXPECT_TRUE(m_content->tabButtons().first()->isChecked());
    EXPECT_EQ(m_content->generalPane()->languagePopUp()->selectedTag(), QStringLiteral("en"));

    // The item already chosen changes nothing.
    ASSERT_TRUE(m_content->generalPane()->languagePopUp()->pick(QStringLiteral("en")));
    EXPECT_EQ(languageChanges.count(), 1);
}

TEST_F(SettingsWindowTest, TabsShowTheirPanes) {
    EXPECT_NE(m_content->generalPane(), nullptr);
    clickTab(1);
    EXPECT_NE(m_content->mediaPane(), nullptr);
    clickTab(2);
    EXPECT_NE(m_content->advancedPane(), nullptr);
    clickTab(3);
    EXPECT_NE(m_content->aboutPane(), nullptr);
    // Numbers outside the range, below or above, end up on the last tab, About. Going back to tab
    // 0 before each try makes sure that About is there because of this call and not left from the
    // one before.
    for (const int tab : {-1, 7}) {
        m_content->selectTab(0);
        ASSERT_TRUE(m_content->selectTab(tab));
        EXPECT_NE(m_content->aboutPane(), nullptr) << tab;
        EXPECT_TRUE(m_content->tabButtons().last()->isChecked());
    }
    EXPECT_EQ(m_content->width(), 715);
}

TEST_F(SettingsWindowTest, AdvancedPaneOpensSiteDataAndShowsAria2cAvailability) {
    QSignalSpy requests(m_content, &SettingsContentView::openSiteDataRequested);
    clickTab(2);
    AdvancedSettingsView *advanced = m_content->advancedPane();
    QTest::mouseClick(advanced->siteDataButton(), Qt::LeftButton);
    // The second click shows that the button stays usable after a request and that a repeat is
    // passed on.
    QTest::mouseClick(advanced->siteDataButton(), Qt::LeftButton);
    EXPECT_EQ(requests.count(), 2);

    SettingsToggleRow *aria2c = advanced->aria2cRow();
    // Whether the tool is found depends on the machine, so the expectation is taken from the
    // manager. The row is disabled and explains itself where the tool is missing, and the click is
    // tested only where it is there.
    EXPECT_EQ(aria2c->isEnabled(), manager().settings().aria2cAvailable());
    EXPECT_EQ(aria2c->subtitleLabel()->text(), L(manager().settings().aria2cAvailable() ? QStringLiteral("advanced.useAria2cDesc")
                                                                              : QStringLiteral("advanced.aria2cNotFound")));
    if (manager().settings().aria2cAvailable()) {
        QTest::mouseClick(aria2c->toggle(), Qt::LeftButton);
        EXPECT_TRUE(manager().settings().useAria2c());
        EXPECT_EQ(stored("useAria2c"), QJsonValue(true));
    }
}

// A frameless window (the site-data window) stands out from a window of its own colour under it:
// an edge of its own all round, in either theme, with the content inside it.
TEST(EscClosableWindowTest, AFramelessWindowDrawsItsEdge) {
    for (const char *theme : {"light", "dark"}) {
        MainWindow::applyTheme(QString::fromLatin1(theme));
        EscClosableWindow window(nullptr, Qt::Window | Qt::FramelessWindowHint);
        // The window is a local variable, so it must not delete itself on close.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto *content = new QWidget(&window);
        column->addWidget(content);
        window.resize(200, 120);
        window.show();
        QCoreApplication::processEvents();
        // The edge takes one pixel on each side even though the layout has no margins: in a 200 by
        // 120 window the content starts at 1,1 and measures 198 by 118.
        EXPECT_EQ(content->geometry(), window.rect().adjusted(1, 1, -1, -1)) << theme;
        const QImage shot = window.grab().toImage();
        // The centre pixel gives the colour of the empty content, against which the edge is
        // compared.
        const QRgb inside = shot.pixel(shot.width() / 2, shot.height() / 2);
        // The middle of each side, on the outermost pixel: the last column is 199 and the last row
        // 119. The points are scaled because the grabbed image is measured in device pixels.
        for (const QPoint &edge : {QPoint(0, 60), QPoint(199, 60), QPoint(100, 0), QPoint(100, 119)})
            EXPECT_NE(shot.pixel(edge * shot.devicePixelRatio()), inside) << theme << " " << edge.x() << "," << edge.y();
    }
    // The theme applies to the whole application, so it is put back for the tests that run later
    // in this process.
    MainWindow::applyTheme(QStringLiteral("system"));
}

// --- The proxy card ---

class ProxySettingsTest : public SettingsWindowTest {
protected:
    // The settings are written before the tab is opened, because a new pane fills its form from
    // the stored values. They are valid, so leaving the pane without an edit is not refused.
    ProxySettingsTest() {
        manager().settings().setUseProxy(true);
        manager().settings().setProxyServer(QStringLiteral("proxy.lan"));
        manager().settings().setProxyPort(QStringLiteral("3128"));
        clickTab(2);
    }

    // Looks the card up on every call, since a return to the tab makes a new pane. It may be
    // called only while the Advanced pane is the one shown.
    ProxySettingsCard &card() { return *m_content->advancedPane()->proxyCard(); }
    // The old text is deleted in a step of its own, so that typing an empty string leaves the
    // field empty; selecting alone would keep the old text when no key follows.
    void type(QLineEdit *field, const QString &text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
};

TEST_F(ProxySettingsTest, FormLoadsTheStoredSettingsAndFollowsTheSwitch) {
    EXPECT_EQ(card().serverField()->text(), QStringLiteral("proxy.lan"));
    EXPECT_EQ(card().portField()->text(), QStringLiteral("3128"));
    EXPECT_EQ(card().typePopUp()->tags(), (QStringList{"https", "socks"}));
    EXPECT_EQ(card().typePopUp()->titles(), (QStringList{"HTTPS", "SOCKS"}));
    EXPECT_TRUE(card().form()->isVisible());
    // The user name and password rows belong to SOCKS, and the stored type is HTTPS at this point.
    EXPECT_FALSE(card().usernameRow()->isVisible());
    EXPECT_FALSE(card().errorRow()->isVisible());
    EXPECT_EQ(card().passwordField()->echoMode(), QLineEdit::Password);

    card().typePopUp()->pick(QStringLiteral("socks"));
    EXPECT_TRUE(card().usernameRow()->isVisible());
    EXPECT_TRUE(card().passwordRow()->isVisible());
    // The type is part of the edit: nothing is stored before the pane is left.
    EXPECT_EQ(manager().settings().proxyType(), QStringLiteral("https"));

    // The switch is changed through the manager here, so the form must follow the setting and not
    // just clicks on its own switch.
    manager().settings().setUseProxy(false);
    EXPECT_FALSE(card().form()->isVisible());
    EXPECT_FALSE(card().proxySwitchRow()->isOn());
}

// Calls the validation directly, without leaving the pane, so the hold on the pane plays no part.
// Ports from 1 to 65535 pass, an empty port is allowed, and a number too long for an integer is
// refused like any other bad port. Blanks around the server and the port are cut off, so a server
// of blanks counts as missing.
TEST_F(ProxySettingsTest, ValidationCases) {
    const struct {
        const char *server;
        const char *port;
        const char *errorKey;  // nullptr: saved
        // What has to be in the store after a save: "  h3" with a tab behind it is stored as "h3",
        // while "+8080" keeps its sign.
        const char *savedServer;
        const char *savedPort;
    } cases[] = {
        {"   ", "8080", "proxy.errorServer", nullptr, nullptr},
        {"\t", "", "proxy.errorServer", nullptr, nullptr},
        {"h", "0", "proxy.errorPort", nullptr, nullptr},
        {"h", "65536", "proxy.errorPort", nullptr, nullptr},
        {"h", "70000", "proxy.errorPort", nullptr, nullptr},
        {"h", "80a", "proxy.errorPort", nullptr, nullptr},
        {"h", "+", "proxy.errorPort", nullptr, nullptr},
        {"h", "99999999999999999999999", "proxy.errorPort", nullptr, nullptr},
        {"h1", "1", nullptr, "h1", "1"},
        {"h2", "65535", nullptr, "h2", "65535"},
        {"  h3\t", "  8080 ", nullptr, "h3", "8080"},
        {"h4", "+8080", nullptr, "h4", "+8080"},
        {"h5", "", nullptr, "h5", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server) + "|" + c.port);
        // A refused row leaves the proxy off, and with the proxy off the fields are not checked at
        // all. It is switched on again so that the next row is really validated.
        manager().settings().setUseProxy(true);
        // Taken per row because a saved row changes what is stored, and a refused row has to leave
        // exactly this behind.
        const QString serverBefore = manager().settings().proxyServer();
        const QString portBefore = manager().settings().proxyPort();
        card().serverField()->setText(QString::fromLatin1(c.server));
        card().portField()->setText(QString::fromLatin1(c.port));
        const bool saved = card().validateAndSaveProxy();
        EXPECT_EQ(saved, c.errorKey == nullptr);
        if (c.errorKey) {
            // Refused: the proxy is off, as stored, and the form shows what is stored.
            EXPECT_EQ(card().validationMessage(), L(QString::fromLatin1(c.errorKey)));
            EXPECT_FALSE(manager().settings().useProxy());
            EXPECT_EQ(stored("useProxy"), QJsonValue(false));
            EXPECT_EQ(manager().settings().proxyServer(), serverBefore);
            EXPECT_EQ(manager().settings().proxyPort(), portBefore);
            EXPECT_EQ(card().serverField()->text(), serverBefore);
            EXPECT_EQ(card().portField()->text(), portBefore);
        } else {
            EXPECT_TRUE(manager().settings().useProxy());
            EXPECT_TRUE(card().validationMessage().isEmpty());
            EXPECT_EQ(stored("proxyServer"), QJsonValue(QString::fromLatin1(c.savedServer)));
            EXPECT_EQ(stored("proxyPort"), QJsonValue(QString::fromLatin1(c.savedPort)));
        }
    }
}

// A refused value once stayed in force: the switch stayed on, the field kept "0" and downloads
// went on with the port stored before. Now the proxy goes off and is stored off, the form shows
// what is stored, and the pane stays once so that the message under the switch can be read.
TEST_F(ProxySettingsTest, ARefusedPortSwitchesTheProxyOffAndThePaneShowsTheStoredValues) {
    type(card().portField(), QStringLiteral("0"));
    // Leaving the tab starts the validation. Port 0 is below the range, so the click must not
    // change the tab.
    clickTab(0);
    ASSERT_NE(m_content->advancedPane(), nullptr);
    EXPECT_EQ(m_content->selectedTab(), 2);
    EXPECT_TRUE(m_content->tabButtons().at(2)->isChecked());
    EXPECT_FALSE(manager().settings().useProxy());
    EXPECT_EQ(stored("useProxy"), QJsonValue(false));
    EXPECT_EQ(stored("proxyPort"), QJsonValue(QStringLiteral("3128")));
    EXPECT_FALSE(card().proxySwitchRow()->isOn());
    EXPECT_FALSE(card().form()->isVisible());
    EXPECT_TRUE(card().errorRow()->isVisible());
    EXPECT_EQ(card().errorLabel()->text(), L(QStringLiteral("proxy.errorPort")));
    EXPECT_EQ(card().serverField()->text(), QStringLiteral("proxy.lan"));
    EXPECT_EQ(card().portField()->text(), QStringLiteral("3128"));

    // Read, the pane goes; a new pane starts from the stored values without the message.
    clickTab(0);
    EXPECT_EQ(m_content->selectedTab(), 0);
    clickTab(2);
    EXPECT_FALSE(card().proxySwitchRow()->isOn());
    EXPECT_FALSE(card().errorRow()->isVisible());
    // Opens the form again; it must show the stored port 3128 and not the refused 0.
    QTest::mouseClick(card().proxySwitchRow()->toggle(), Qt::LeftButton);
    EXPECT_EQ(card().serverField()->text(), QStringLiteral("proxy.lan"));
    EXPECT_EQ(card().portField()->text(), QStringLiteral("3128"));
}

TEST_F(ProxySettingsTest, ARefusedEditHoldsTheWindowOnceThenItCloses) {
    // Both fields are wrong, to show which message wins: the server is reported before the port.
    type(card().serverField(), QStringLiteral("   "));
    type(card().portField(), QStringLiteral("70000"));
    m_window->close();
    // The guarded pointer is tested first, because a window that had closed might already be
    // deleted.
    ASSERT_TRUE(m_window && m_window->isVisible());
    EXPECT_EQ(card().errorLabel()->text(), L(QStringLiteral("proxy.errorServer")));
    EXPECT_TRUE(card().errorRow()->isVisible());
    EXPECT_FALSE(manager().settings().useProxy());

    // The refusal switched the proxy off, so the second close finds nothing to check. Deletion
    // follows later through the event loop, hence the wait. After it card() must not be used, but
    // the store belongs to the fixture and can still be read.
    m_window->close();
    ASSERT_TRUE(waitUntil([&] { return m_window.isNull(); }));
    EXPECT_EQ(stored("useProxy"), QJsonValue(false));
    EXPECT_EQ(stored("proxyServer"), QJsonValue(QStringLiteral("proxy.lan")));
    EXPECT_EQ(stored("proxyPort"), QJsonValue(QStringLiteral("3128")));
}

// Quitting the application is never held up by the form; a refused edit is not used all the
// same: the proxy is stored off.
TEST_F(ProxySettingsTest, QuittingClosesTheWindowWithAnEditThatDoesNotValidate) {
    type(card().portField(), QStringLiteral("70000"));
    // The event is handed to the content's filter by hand, as if the application had received it,
    // because a real quit would end the test run. The call goes through QObject, where eventFilter
    // is public.
    QEvent quit(QEvent::Quit);
    static_cast<QObject *>(m_content)->eventFilter(QCoreApplication::instance(), &quit);
    // One close is enough here, although the same port would hold the window if the application
    // were not quitting.
    m_window->close();
    ASSERT_TRUE(waitUntil([&] { return m_window.isNull(); }));
    EXPECT_EQ(stored("useProxy"), QJsonValue(false));
    EXPECT_EQ(stored("proxyPort"), QJsonValue(QStringLiteral("3128")));
}

TEST_F(ProxySettingsTest, SocksCredentialsAreSavedOnLeavingAndThePasswordOnlyInTheSecretStore) {
    card().typePopUp()->pick(QStringLiteral("socks"));
    // The blank in front of the name and the one behind the password are deliberate: unlike the
    // server and the port, credentials are stored exactly as typed.
    type(card().usernameField(), QStringLiteral(" alice"));
    type(card().passwordField(), QStringLiteral("s3cret "));
    // The rows hide for HTTPS; what they hold is saved all the same.
    card().typePopUp()->pick(QStringLiteral("https"));
    EXPECT_FALSE(card().usernameRow()->isVisible());
    card().typePopUp()->pick(QStringLiteral("socks"));
    // Leaving the tab saves the form; until then the choices above exist only in the fields.
    clickTab(1);
    EXPECT_EQ(m_content->selectedTab(), 1);
    EXPECT_EQ(stored("proxyType"), QJsonValue(QStringLiteral("socks")));
    EXPECT_EQ(stored("proxyUsername"), QJsonValue(QStringLiteral(" alice")));
    EXPECT_EQ(manager().settings().proxyPassword(), QStringLiteral("s3cret "));
    // Goes through every key in the settings store, so the password is caught under whatever name
    // it might be written there. It has to be found in the secret store alone.
    for (const QString &key : store().keys())
        EXPECT_NE(store().value(key), QJsonValue(QStringLiteral("s3cret "))) << key.toStdString();
    EXPECT_EQ(m_services.services().secrets->read(QStringLiteral("proxyPassword")), QStringLiteral("s3cret "));

    // Back on the tab, the fields come from the stored settings.
    clickTab(2);
    EXPECT_EQ(card().typePopUp()->selectedTag(), QStringLiteral("socks"));
    EXPECT_EQ(card().usernameField()->text(), QStringLiteral(" alice"));
    EXPECT_EQ(card().passwordField()->text(), QStringLiteral("s3cret "));
}

// Without a Secret Service the password is kept for this run only: the pane says so once, as
// it happens, and goes on saying it beside the password while that holds.
TEST_F(ProxySettingsTest, APasswordKeptForThisRunOnlyIsSaidOnce) {
    auto service = std::make_shared<tarvio::test::ScriptedSecretService>();
    // Replaces the fixture's secret store before a password is saved, so that the write below
    // reaches the scripted service.
    m_services.services().secrets = platform::makeKeychainSecretStore(service);
    EXPECT_TRUE(card().aria2AndTorrentsNote()->isVisible());
    EXPECT_EQ(card().aria2AndTorrentsNote()->text(), L(QStringLiteral("proxy.aria2AndTorrents")));
    card().typePopUp()->pick(QStringLiteral("socks"));
    type(card().usernameField(), QStringLiteral("alice"));
    type(card().passwordField(), QStringLiteral("s3cret"));
    // No save has been tried yet, so there is nothing to warn about.
    EXPECT_FALSE(card().passwordNote()->isVisible());

    // Makes the write of the password fail. The password saved at the end of this test goes
    // through without further scripting.
    service->scriptWrite(tarvio::test::ScriptedSecretService::Kind::failed);
    // The edit itself is valid, yet the pane stays once so that the note can be read. Unlike a
    // refused edit, the rest of the form is stored and the proxy stays on, with the password
    // usable for this run.
    clickTab(0);
    EXPECT_EQ(m_content->selectedTab(), 2);
    EXPECT_TRUE(manager().settings().proxyPasswordKeptForThisRunOnly());
    EXPECT_TRUE(card().passwordNote()->isVisible());
    EXPECT_EQ(card().passwordNote()->text(), L(QStringLiteral("proxy.passwordNotKept")));
    EXPECT_EQ(stored("proxyUsername"), QJsonValue(QStringLiteral("alice")));
    EXPECT_TRUE(manager().settings().useProxy());
    // Once: the next leave goes, and a new pane still says it beside the password.
    clickTab(0);
    EXPECT_EQ(m_content->selectedTab(), 0);
    clickTab(2);
    EXPECT_TRUE(card().passwordNote()->isVisible());

    // A password the service keeps ends it.
    type(card().passwordField(), QStringLiteral("other"));
    // This write succeeds, so there is no new note to show and the first click already leaves the
    // tab.
    clickTab(0);
    EXPECT_EQ(m_content->selectedTab(), 0);
    EXPECT_FALSE(manager().settings().proxyPasswordKeptForThisRunOnly());
    EXPECT_EQ(service->item(QStringLiteral("proxyPassword")), QStringLiteral("other"));
}

// Closing the window is a way of leaving the pane too, so a valid edit is saved without a tab
// change, and the first close goes through.
TEST_F(ProxySettingsTest, ClosingTheWindowSavesTheEdit) {
    type(card().serverField(), QStringLiteral("closing.lan"));
    m_window->close();
    ASSERT_TRUE(waitUntil([&] { return m_window.isNull(); }));
    EXPECT_EQ(stored("proxyServer"), QJsonValue(QStringLiteral("closing.lan")));
}

TEST_F(ProxySettingsTest, WithTheProxyOffLeavingSavesNothingAndClearsTheMessage) {
    // An empty server is refused, which leaves a message on the card for the later step to clear.
    type(card().serverField(), QString());
    clickTab(0);
    ASSERT_EQ(m_content->selectedTab(), 2);
    ASSERT_FALSE(card().validationMessage().isEmpty());
    manager().settings().setUseProxy(false);
    // This name would pass the validation, so it is the switched-off proxy alone that keeps it out
    // of the store.
    type(card().serverField(), QStringLiteral("ignored.lan"));
    EXPECT_TRUE(card().validateAndSaveProxy());
    EXPECT_TRUE(card().validationMessage().isEmpty());
    EXPECT_EQ(stored("proxyServer"), QJsonValue(QStringLiteral("proxy.lan")));
}

// --- The pop-up ---

TEST(SettingsPopUpTest, SeparatorTitleCacheAndPicks) {
    const QList<SettingsPopUp::Item> three = {{"One", "1"}, {"Two", "2"}, {"Three", "3"}};
    // The separator goes in front of the last n of the three items, so its row is 3 - n: 1 gives
    // row 2 and 3 gives row 0. Zero, a negative number or more than three gives no separator.
    const struct {
        int separatorBeforeLastN;
        int separatorRow;  // -1: none
    } cases[] = {{1, 2}, {3, 0}, {0, -1}, {-2, -1}, {4, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.separatorBeforeLastN);
        SettingsPopUp popUp(QSize(200, 24));
        popUp.setItems(three, c.separatorBeforeLastN);
        EXPECT_EQ(popUp.count(), c.separatorRow < 0 ? 3 : 4);
        // The separator is the row without item data, which is also why tags() does not list it.
        for (int row = 0; row < popUp.count(); ++row)
            EXPECT_EQ(!popUp.itemData(row).isValid(), row == c.separatorRow) << row;
        EXPECT_EQ(popUp.tags(), (QStringList{"1", "2", "3"}));
    }

    SettingsPopUp popUp(QSize(200, 24));
    popUp.setItems(three);
    // Same titles, other tags: the menu stays as it was built.
    popUp.setItems({{"One", "a"}, {"Two", "b"}, {"Three", "c"}});
    // Only the titles decide whether the menu is built again, so a caller that changes nothing but
    // the tags keeps the old ones.
    EXPECT_EQ(popUp.tags(), (QStringList{"1", "2", "3"}));
    popUp.setSelection(QStringLiteral("3"));
    EXPECT_EQ(popUp.selectedTag(), QStringLiteral("3"));
    // An unknown tag leaves the selection where it was instead of clearing it.
    popUp.setSelection(QStringLiteral("nothing carries this"));
    EXPECT_EQ(popUp.selectedTag(), QStringLiteral("3"));

    QSignalSpy picks(&popUp, &SettingsPopUp::picked);
    // Setting the selection from code sends no signal. Only a pick does, so a pop-up that follows
    // a setting does not write the value back.
    popUp.setSelection(QStringLiteral("1"));
    EXPECT_EQ(picks.count(), 0);
    ASSERT_TRUE(popUp.pick(QStringLiteral("2")));
    ASSERT_EQ(picks.count(), 1);
    EXPECT_EQ(picks.first().first().toString(), QStringLiteral("2"));
    // "a" came with the second set of items, which was not taken over, so it cannot be picked and
    // nothing is signalled.
    EXPECT_FALSE(popUp.pick(QStringLiteral("a")));
    EXPECT_EQ(picks.count(), 1);
}

// A folder deeper than the pop-up is wide keeps its beginning and its own name, the middle
// gives way; a short one is shown whole.
TEST(SettingsPopUpTest, ALongTitleIsCutInTheMiddle) {
    const QString deep = QStringLiteral("/home/alex/Videos/Conference talks/2025 Autumn season/Keynotes");
    const QString shallow = QStringLiteral("/home/alex/Downloads");
    SettingsPopUp popUp(QSize(200, 24));
    popUp.setItems({{deep, deep}, {shallow, shallow}});
    popUp.show();
    popUp.setSelection(deep);
    // The text as drawn, which may be shortened, while the item keeps the full path as its title
    // and its tag.
    const QString shown = popUp.shownText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("Keynotes"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // The shortened text has to be narrower than the whole control, which is 200 pixels wide.
    EXPECT_LT(popUp.fontMetrics().horizontalAdvance(shown), popUp.width());
    popUp.setSelection(shallow);
    EXPECT_EQ(popUp.shownText(), shallow);
}

// --- About ---

TEST(AboutViewTest, ShowsNameVersionAndEveryText) {
    const QString version = L(QStringLiteral("about.versionFormat")).arg(AppVersion::displayVersion());
    EXPECT_EQ(AboutView::versionText(), version);
    // Both views are made without a manager or a window, so they take their texts from the
    // localization and the version alone.
    AboutView tab;
    AboutWindowContent window;
    // The casts give both views one common type, which the list in the loop needs. The labels are
    // found by object name, so the two views have to use the same names.
    for (QWidget *view : {static_cast<QWidget *>(&tab), static_cast<QWidget *>(&window)}) {
        EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("aboutName"))->text(), L(QStringLiteral("about.appName")));
        EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("aboutVersion"))->text(), version);
        EXPECT_FALSE(view->findChild<QLabel *>(QStringLiteral("aboutIcon"))->pixmap().isNull());
    }
    EXPECT_EQ(window.width(), 300);
    QStringList texts;
    // Collects the whole text of each label. The comparison below is exact, so a string that was
    // joined to another one in a single label would count as missing.
    for (const QLabel *label : tab.findChildren<QLabel *>())
        texts.append(label->text());
    for (const char *key : {"about.aboutTitle", "about.description", "about.featuresTitle", "about.feature1", "about.feature5",
                            "about.systemReq", "about.systemReqValue", "about.copyright", "about.copyrightValue"})
        EXPECT_TRUE(texts.contains(L(QString::fromLatin1(key)))) << key;
}

} // namespace
} // namespace tarvio::ui
