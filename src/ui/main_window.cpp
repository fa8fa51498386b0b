#include "ui/main_window.h"

#include "manager/intake/parse_flow.h"
#include "storage/localization.h"
#include "ui/blocked_close_filter.h"
#include "ui/download_list_screen.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/main_toolbar.h"
#include "ui/widgets/ui_style.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

// The hint shown over the window while a link is dragged over it; it takes no clicks.
class DropOverlay final : public QWidget {
public:
    explicit DropOverlay(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = UiStyle::accent();
        painter.fillRect(rect(), UiStyle::withOpacity(accent, 0.08));
        QPen dashed(accent, 2, Qt::CustomDashLine);
        dashed.setDashPattern({4, 2});
        painter.setPen(dashed);
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 10, 10);
        const QPixmap icon = UiStyle::symbolPixmap(QStringLiteral("arrow.down.doc"), 36, UiStyle::withOpacity(accent, 0.6),
                                                   devicePixelRatioF());
        const QFont hintFont = UiStyle::font(14, QFont::Medium);
        const int textHeight = QFontMetrics(hintFont).height();
        const int top = height() / 2 - (36 + 8 + textHeight) / 2;
        painter.drawPixmap(QPointF(width() / 2.0 - 18, top), icon);
        painter.setFont(hintFont);
        painter.setPen(UiStyle::secondaryLabel());
        painter.drawText(QRect(0, top + 44, width(), textHeight), Qt::AlignCenter, L(QStringLiteral("drop.hint")));
    }
};

} // namespace

MainWindow::MainWindow(DownloadManager &manager, QWidget *parent)
    : QMainWindow(parent), m_manager(manager), m_thumbnails(new ThumbnailLoader(manager.services(), this)),
      m_clipboardTimer(new QTimer(this)) {
    setWindowTitle(QStringLiteral("Tarvio"));
    const QSize size = recommendedSize();
    resize(size);
    setMinimumSize(size);
    setAcceptDrops(true);
    // The row buttons explain themselves whenever the pointer rests on them, also while another
    // window (the settings, a login window) is the active one.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    applyTheme(manager.settings().appTheme());
    rebuildScreen();
    m_dropOverlay = new DropOverlay(this);
    installMenu();

    auto rebuildOnChange = [this] {
        applyTheme(m_manager.settings().appTheme());
        rebuildScreen();
        installMenu();
    };
    connect(&manager.settings(), &DownloadSettings::appThemeChanged, this, rebuildOnChange);
    connect(&manager.settings(), &DownloadSettings::interfaceLanguageChanged, this, rebuildOnChange);
    connect(&manager.settings(), &DownloadSettings::enableDragDropChanged, this, [this] {
        if (!m_manager.settings().enableDragDrop())
            setDropTargeted(false);
    });

    // The manager reads the clipboard through the window and hears of each change.
    m_manager.parseFlow().setClipboardReader([]() -> std::optional<QString> {
        const QString text = QGuiApplication::clipboard()->text();
        return text.isNull() ? std::nullopt : std::optional<QString>(text);
    });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
        ++m_clipboardChanges;
        m_manager.parseFlow().clipboardDidChange();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::onApplicationStateChanged);
    m_clipboardTimer->setInterval(kClipboardIntervalMs);
    connect(m_clipboardTimer, &QTimer::timeout, this, [this] {
        if (QGuiApplication::applicationState() == Qt::ApplicationActive)
            checkClipboard();
    });
    m_clipboardTimer->start();
    m_blockedClose = std::make_unique<BlockedCloseFilter>(*this, [this] { closeOverSheets(); });
    // The quit keys while a sheet, prompt or alert is up (see eventFilter).
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() = default;

DownloadListScreen *MainWindow::screen() const { return m_screen; }

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    // A modal sheet, prompt or alert shadows the menu, and with it the quit command's shortcut:
    // its keys still quit, and quitting puts the sheet away with the rest.
    if (event->type() == QEvent::KeyPress && m_quitAction && QApplication::activeModalWidget() &&
        static_cast<QKeyEvent *>(event)->matches(QKeySequence::Quit)) {
        m_quitAction->trigger();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeOverSheets() {
    // An alert can stand over a sheet: the innermost goes first. A modal widget that refuses to
    // close stops the loop rather than spinning on it.
    for (QWidget *modal = QApplication::activeModalWidget(); modal; modal = QApplication::activeModalWidget()) {
        if (!modal->close())
            return;
    }
    close();
}

QSize MainWindow::recommendedSize() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(1200, 800);
    const QSize available = screen->size();
    return QSize(std::min(available.width(), 1200), std::min(available.height(), 800));
}

void MainWindow::applyTheme(const QString &theme) {
    static const QPalette systemPalette = QApplication::palette();
    static const QString systemStyle = QApplication::style()->name();
    if (theme == QLatin1String("dark")) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
    } else if (theme == QLatin1String("light")) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette light = QApplication::style()->standardPalette();
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            light.setColor(group, QPalette::Window, QColor(246, 246, 247));
            light.setColor(group, QPalette::Base, Qt::white);
            light.setColor(group, QPalette::Highlight, QColor(0, 122, 255));
        }
        QApplication::setPalette(light);
    } else {
        if (QApplication::style()->name() != systemStyle)
            QApplication::setStyle(QStyleFactory::create(systemStyle));
        QApplication::setPalette(systemPalette);
    }
}

QPalette MainWindow::darkPalette() {
    // Every role in every group: a role left out would keep the light value of whatever
    // palette was in force, and disabled texts must look disabled.
    QPalette dark;
    const auto set = [&dark](QPalette::ColorRole role, const QColor &enabled, const QColor &disabled) {
        dark.setColor(QPalette::Active, role, enabled);
        dark.setColor(QPalette::Inactive, role, enabled);
        dark.setColor(QPalette::Disabled, role, disabled);
    };
    const QColor text(235, 235, 240);
    const QColor dimmedText(235, 235, 240, 100);
    set(QPalette::Window, QColor(30, 30, 32), QColor(30, 30, 32));
    set(QPalette::WindowText, text, dimmedText);
    set(QPalette::Base, QColor(44, 44, 46), QColor(36, 36, 38));
    set(QPalette::AlternateBase, QColor(38, 38, 40), QColor(34, 34, 36));
    set(QPalette::Text, text, dimmedText);
    set(QPalette::Button, QColor(50, 50, 52), QColor(40, 40, 42));
    set(QPalette::ButtonText, text, dimmedText);
    set(QPalette::BrightText, QColor(255, 69, 58), QColor(255, 69, 58));
    set(QPalette::Light, QColor(72, 72, 74), QColor(60, 60, 62));
    set(QPalette::Midlight, QColor(62, 62, 64), QColor(52, 52, 54));
    set(QPalette::Mid, QColor(44, 44, 46), QColor(40, 40, 42));
    set(QPalette::Dark, QColor(22, 22, 24), QColor(22, 22, 24));
    set(QPalette::Shadow, QColor(0, 0, 0), QColor(0, 0, 0));
    set(QPalette::Highlight, QColor(10, 132, 255), QColor(72, 72, 74));
    set(QPalette::HighlightedText, Qt::white, dimmedText);
    set(QPalette::Link, QColor(10, 132, 255), QColor(10, 132, 255, 120));
    set(QPalette::LinkVisited, QColor(191, 90, 242), QColor(191, 90, 242, 120));
    set(QPalette::ToolTipBase, QColor(50, 50, 52), QColor(50, 50, 52));
    set(QPalette::ToolTipText, text, dimmedText);
    set(QPalette::PlaceholderText, QColor(150, 150, 155), QColor(150, 150, 155, 100));
    return dark;
}

std::optional<QString> MainWindow::droppedText(const QMimeData &mime) {
    if (mime.hasUrls()) {
        const QList<QUrl> urls = mime.urls();
        if (!urls.isEmpty() && urls.first().isValid())
            return urls.first().toString();
        return std::nullopt;
    }
    if (mime.hasText()) {
        const QString text = mime.text();
        if (!text.isEmpty())
            return text;
    }
    return std::nullopt;
}

void MainWindow::checkClipboard() {
    // A link copied while a sheet, prompt or alert is up waits for it to go: the change stays
    // unread until the next check after that.
    if (QApplication::activeModalWidget() || (m_screen && m_screen->wantedSheet() != DownloadListScreen::Sheet::none))
        return;
    m_manager.parseFlow().checkClipboardForVideoUrl();
}

void MainWindow::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        checkClipboard();
}

void MainWindow::bringToFront() {
    if (isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::takeLaunchArguments(const QStringList &arguments) {
    bringToFront();
    for (const QString &argument : arguments) {
        if (m_screen)
            m_screen->toolbar()->addAsTyped(argument);
    }
}

void MainWindow::installMenu() {
    QMenuBar *bar = new QMenuBar(this);
    QMenu *app = bar->addMenu(QStringLiteral("Tarvio"));
    app->addAction(L(QStringLiteral("about.menuAbout")), this, &MainWindow::openAboutRequested);
    app->addSeparator();
    QAction *settings = app->addAction(L(QStringLiteral("toolbar.settings")) + QStringLiteral("..."), this,
                                       &MainWindow::openSettingsRequested);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    app->addSeparator();
    QAction *quit = app->addAction(L(QStringLiteral("menu.quit")), qApp, &QApplication::quit);
    quit->setShortcut(QKeySequence::Quit);
    m_quitAction = quit;

    // The edit commands act on whichever widget has the focus, if it has the command (a text
    // field, a list); elsewhere, on a button for instance, they do nothing.
    QMenu *edit = bar->addMenu(L(QStringLiteral("menu.edit")));
    auto editAction = [edit](const QString &key, const char *slot, const QKeySequence &keys) {
        const QByteArray signature = QByteArray(slot) + "()";
        QAction *action = edit->addAction(L(key), [slot, signature] {
            QWidget *focus = QApplication::focusWidget();
            if (focus && focus->metaObject()->indexOfMethod(signature.constData()) >= 0)
                QMetaObject::invokeMethod(focus, slot);
        });
        action->setShortcut(keys);
        action->setShortcutContext(Qt::ApplicationShortcut);
    };
    editAction(QStringLiteral("menu.undo"), "undo", QKeySequence::Undo);
    editAction(QStringLiteral("menu.redo"), "redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    editAction(QStringLiteral("menu.cut"), "cut", QKeySequence::Cut);
    editAction(QStringLiteral("menu.copy"), "copy", QKeySequence::Copy);
    editAction(QStringLiteral("menu.paste"), "paste", QKeySequence::Paste);
    editAction(QStringLiteral("menu.selectAll"), "selectAll", QKeySequence::SelectAll);
    bar->addMenu(L(QStringLiteral("menu.help")));
    setMenuBar(bar);
}

void MainWindow::rebuildScreen() {
    const QString identity = QStringLiteral("main-") + m_manager.settings().appTheme() + QLatin1Char('-') + m_manager.settings().interfaceLanguage();
    if (m_screen && identity == m_screenIdentity)
        return;
    m_screenIdentity = identity;
    auto *screen = new DownloadListScreen(m_manager, m_thumbnails, this);
    connect(screen, &DownloadListScreen::openSettingsRequested, this, &MainWindow::openSettingsRequested);
    connect(screen, &DownloadListScreen::loginWindowRequested, this, &MainWindow::loginWindowRequested);
    if (m_screen) {
        // An open search panel stays open.
        screen->setSearchPanelShown(m_screen->isSearchPanelShown());
        // Deleted only later: until then it must not put up a sheet beside the new screen's.
        m_screen->retire();
        m_screen->deleteLater();
    }
    setCentralWidget(screen);
    screen->show();
    // What the user types goes into the address field, from the launch on and after a rebuild.
    screen->toolbar()->urlField()->setFocus(Qt::OtherFocusReason);
    m_screen = screen;
    if (m_dropOverlay)
        m_dropOverlay->raise();
}

void MainWindow::setDropTargeted(bool targeted) {
    const bool shown = targeted && m_manager.settings().enableDragDrop();
    m_dropOverlay->setGeometry(rect());
    m_dropOverlay->setVisible(shown);
    if (shown)
        m_dropOverlay->raise();
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    m_dropOverlay->setGeometry(rect());
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
    const QMimeData *mime = event->mimeData();
    // While a sheet or prompt is up the window takes no new input.
    const bool busy = QApplication::activeModalWidget() || (m_screen && m_screen->wantedSheet() != DownloadListScreen::Sheet::none);
    if (busy || !m_manager.settings().enableDragDrop() || !mime || !(mime->hasUrls() || mime->hasText())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event) {
    if (m_manager.settings().enableDragDrop())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent *event) {
    setDropTargeted(false);
    QMainWindow::dragLeaveEvent(event);
}

void MainWindow::dropEvent(QDropEvent *event) {
    setDropTargeted(false);
    const bool busy = QApplication::activeModalWidget() || (m_screen && m_screen->wantedSheet() != DownloadListScreen::Sheet::none);
    if (busy || !m_manager.settings().enableDragDrop()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    const auto text = event->mimeData() ? droppedText(*event->mimeData()) : std::nullopt;
    if (!text)
        return;
    // After the drop has been answered, on the main thread.
    QPointer<DownloadManager> manager(&m_manager);
    QTimer::singleShot(0, &m_manager, [manager, value = *text] {
        if (manager)
            manager->parseFlow().handleAddUrl(value, QStringLiteral("drag"));
    });
}

} // namespace tarvio::ui
