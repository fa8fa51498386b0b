/*
 * Shows one settings pane at a time under a row of tab buttons and decides when it may be left. A
 * tab click and the close of the holding window both go through leaveCurrentPane(), where the
 * Advanced pane can refuse; a refused click puts the old button back, and a refused close is
 * ignored unless the application is quitting. A change of theme or language replaces the whole
 * body and carries an unsaved proxy edit across. The selected tab number outlives the body, so the
 * same pane returns.
 */
#include "ui/settings/settings_content_view.h"

#include "manager/download_manager.h"
#include "storage/localization.h"
#include "ui/settings/about_view.h"
#include "ui/settings/advanced_settings_view.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/media_settings_view.h"
#include "ui/widgets/ui_style.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace tarvio::ui {
namespace {

constexpr int kContentWidth = 715;
// The index is the tab number, shared with the button ids, m_selectedTab and the cases in
// showPane(), so a tab cannot be moved here alone.
constexpr const char *kTabTitleKeys[SettingsContentView::kTabCount] = {
    "sidebar.generalSettings", "sidebar.media", "sidebar.advancedSettings", "sidebar.about"};

// The segmented control's look: a tinted track with the chosen segment raised on it.
QString segmentStyle() {
    // The colours are written into the text when this is called, which is one reason a theme
    // change needs a new body.
    return QStringLiteral("#settingsTabs{background:%1;border-radius:7px;}"
                          "#settingsTabs QPushButton{border:none;border-radius:5px;padding:4px 18px;color:%2;background:transparent;}"
                          "#settingsTabs QPushButton:hover:!checked{background:%3;}"
                          "#settingsTabs QPushButton:checked{background:%4;border:1px solid %5;color:%6;}")
        .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::label(), 0.07)), UiStyle::css(UiStyle::secondaryLabel()),
             UiStyle::css(UiStyle::withOpacity(UiStyle::label(), 0.05)), UiStyle::css(UiStyle::controlBackground()),
             UiStyle::css(UiStyle::separator()), UiStyle::css(UiStyle::label()));
}

} // namespace

SettingsContentView::SettingsContentView(DownloadManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager) {
    setFixedWidth(kContentWidth);
    setMinimumHeight(kContentWidth);
    // Needed to see the application's Quit event. A filter on the application object also receives
    // the events of other objects, so eventFilter() has to compare the watched object first.
    QCoreApplication::instance()->installEventFilter(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Needs the layout set just above, since the body is added to layout().
    rebuild();
    connect(&manager.settings(), &DownloadSettings::appThemeChanged, this, &SettingsContentView::rebuild);
    connect(&manager.settings(), &DownloadSettings::interfaceLanguageChanged, this, &SettingsContentView::rebuild);
}

SettingsContentView::~SettingsContentView() {
    // Gone without a close (the application quits): keep a proxy edit that can be saved.
    if (!m_closed)
        if (auto *advanced = advancedPane())
            advanced->leave();
}

QString SettingsContentView::identity() const {
    return QStringLiteral("settings-") + m_manager.settings().appTheme() + QLatin1Char('-') + m_manager.settings().interfaceLanguage();
}

void SettingsContentView::rebuild() {
    const QString newIdentity = identity();
    // Both change signals lead here, and one that leaves theme and language as they were is
    // dropped. The m_body test lets the first call through.
    if (m_body && newIdentity == m_identity)
        return;
    m_identity = newIdentity;
    // An unsaved proxy edit and its message survive the rebuild.
    std::optional<std::pair<ProxyEdit, QString>> proxyState;
    if (auto *advanced = advancedPane())
        proxyState = std::pair{advanced->proxyCard()->edit(), advanced->proxyCard()->validationMessage()};

    if (m_body) {
        // The change may come from a control inside the old body (the theme pop-up): it goes
        // once that control's signal has returned.
        m_pane = nullptr;
        // m_pane is cleared first because showPane() deletes it at once, which would destroy a
        // control whose signal is still running. The old pane now goes with the old body, which is
        // hidden and out of the layout until then.
        m_body->hide();
        layout()->removeWidget(m_body);
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(30, 10, 30, 10);
    auto *segments = new QWidget(m_body);
    segments->setObjectName(QStringLiteral("settingsTabs"));
    segments->setAttribute(Qt::WA_StyledBackground);
    segments->setStyleSheet(segmentStyle());
    auto *segmentLine = new QHBoxLayout(segments);
    segmentLine->setContentsMargins(2, 2, 2, 2);
    segmentLine->setSpacing(2);
    m_tabs = new QButtonGroup(m_body);
    m_tabs->setExclusive(true);
    for (int tab = 0; tab < kTabCount; ++tab) {
        auto *button = new QPushButton(L(QString::fromLatin1(kTabTitleKeys[tab])), segments);
        button->setCheckable(true);
        button->setFont(UiStyle::font(13));
        button->setCursor(Qt::PointingHandCursor);
        // The id is what idClicked passes to selectTab() and what button() looks up.
        m_tabs->addButton(button, tab);
        segmentLine->addWidget(button);
    }
    tabRow->addStretch();
    tabRow->addWidget(segments);
    tabRow->addStretch();
    column->addLayout(tabRow);
    column->addWidget(UiStyle::divider(Qt::Horizontal, m_body));
    m_paneArea = new QWidget(m_body);
    auto *paneColumn = new QVBoxLayout(m_paneArea);
    paneColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_paneArea, 1);
    layout()->addWidget(m_body);

    // The clicked button is already checked when this runs, so a refusal has to check the old one
    // again; the exclusive group unchecks the other. setChecked() does not emit idClicked, so this
    // does not call itself.
    connect(m_tabs, &QButtonGroup::idClicked, this, [this](int tab) {
        if (!selectTab(tab))
            if (QAbstractButton *current = m_tabs->button(m_selectedTab))
                current->setChecked(true);
    });
    showPane(m_selectedTab);
    if (proxyState)
        if (auto *advanced = advancedPane()) {
            // The new pane has loaded the stored values; the unsaved edit replaces them.
            advanced->proxyCard()->setEdit(proxyState->first);
            advanced->proxyCard()->setValidationMessage(proxyState->second);
        }
}

bool SettingsContentView::leaveCurrentPane() {
    if (auto *advanced = advancedPane())
        return advanced->leave();
    return true;
}

bool SettingsContentView::selectTab(int tab) {
    // Clicking the current tab neither validates nor rebuilds the pane, so text being typed stays.
    if (tab == m_selectedTab && m_pane)
        return true;
    if (!leaveCurrentPane())
        return false;
    // Changed only once the old pane has let go: after a refusal it still names the pane on show,
    // which the click handler relies on.
    m_selectedTab = tab;
    showPane(tab);
    return true;
}

void SettingsContentView::showPane(int tab) {
    // Deleted at once, so this must not run inside a signal of the pane itself. Deleting also
    // takes it out of the layout, and a null pointer is allowed.
    delete m_pane;
    switch (tab) {
    case 0:
        m_pane = new GeneralSettingsView(m_manager, m_paneArea);
        break;
    case 1:
        m_pane = new MediaSettingsView(m_manager, m_paneArea);
        break;
    case 2: {
        auto *advanced = new AdvancedSettingsView(m_manager, m_paneArea);
        connect(advanced, &AdvancedSettingsView::openSiteDataRequested, this, &SettingsContentView::openSiteDataRequested);
        m_pane = advanced;
        break;
    }
    default:
        m_pane = new AboutView(m_paneArea);
        break;
    }
    m_paneArea->layout()->addWidget(m_pane);
    // A child made after its parent became visible starts hidden.
    m_pane->show();
    // Every tab number beyond the first three shows About.
    if (QAbstractButton *button = m_tabs->button(tab >= 0 && tab < kTabCount ? tab : kTabCount - 1))
        button->setChecked(true);
}

// The cast gives null for another pane and for no pane, so these getters also serve as the test
// for which pane is showing.
GeneralSettingsView *SettingsContentView::generalPane() const { return qobject_cast<GeneralSettingsView *>(m_pane); }
MediaSettingsView *SettingsContentView::mediaPane() const { return qobject_cast<MediaSettingsView *>(m_pane); }
AdvancedSettingsView *SettingsContentView::advancedPane() const { return qobject_cast<AdvancedSettingsView *>(m_pane); }
AboutView *SettingsContentView::aboutPane() const { return qobject_cast<AboutView *>(m_pane); }

QList<QAbstractButton *> SettingsContentView::tabButtons() const { return m_tabs->buttons(); }

void SettingsContentView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The close of the window that holds the view is the Advanced pane's last leave step.
    QWidget *top = window();
    // The holding window is known only once the view has been placed in it, hence here and not in
    // the constructor. If the view has moved to another window, the filter moves along; a view
    // that is its own window is not watched.
    if (top != this && top != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
}

bool SettingsContentView::eventFilter(QObject *watched, QEvent *event) {
    // Only remembered here; it takes effect when the window's close arrives.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
        m_applicationQuits = true;
    if (watched == m_watchedWindow && event->type() == QEvent::Close) {
        // The pane is asked first even while quitting, so an edit that passes is still saved; only
        // the refusal is overruled. A close that is let through can arrive twice, through the
        // application's filter and the window's own, so leaving must bear being repeated.
        if (!leaveCurrentPane() && !m_applicationQuits) {
            event->ignore();
            return true;
        }
        // Tells the destructor that the pane has been left already.
        m_closed = true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tarvio::ui
