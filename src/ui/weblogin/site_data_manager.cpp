/*
 * Shows which sites hold login data and lets the user clear each one. Data flows one way:
 * loadSiteData reads the browser's cookies, buildRows merges them with the cookie store into
 * m_siteDataList, and rebuildView turns that list into widgets. Showing the panel, a
 * cookiesChanged signal and a finished clear all enter at loadSiteData, so the list is replaced as
 * a whole and never patched. A theme change takes a shorter path, buildBody and then rebuildView,
 * which redraws the list already held without reading the stores. buildBody must run before
 * rebuildView, since it creates the stack and the row layout that rebuildView fills.
 */
#include "ui/weblogin/site_data_manager.h"

#include "platform/log.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "ui/weblogin/browser_cookie_jar.h"
#include "ui/widgets/ui_style.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvio::ui {

using platform::logLine;

namespace {

// "some site" -> "Some Site": the label of a stored site no handler serves any more.
QString capitalizedWords(const QString &key) {
    // Everything is lowered first, so capitals inside a word are lost: "SOME siTe" gives "Some
    // Site". Only white space starts a new word, so "my-site" becomes "My-site".
    QString result = key.toLower();
    bool atWordStart = true;
    for (QChar &character : result) {
        if (character.isSpace()) {
            atWordStart = true;
        } else if (atWordStart) {
            character = character.toUpper();
            atWordStart = false;
        }
    }
    return result;
}

// The pointer goes into the caller's list and is good only while that list lives unchanged. The
// key is compared exactly, case included; null means that no registered site has it.
const SiteDescriptor *findDescriptor(const QList<SiteDescriptor> &descriptors, const QString &siteKey) {
    for (const SiteDescriptor &descriptor : descriptors) {
        if (descriptor.siteKey == siteKey)
            return &descriptor;
    }
    return nullptr;
}

QLabel *headerLabel(const QString &key, int width, Qt::Alignment alignment, QWidget *parent) {
    QLabel *label = UiStyle::label(L(key), UiStyle::font(12, QFont::Medium), UiStyle::secondaryLabel(), parent);
    label->setFixedWidth(width);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

} // namespace

SiteDataManager::SiteDataManager(CookieManager &cookieStore, BrowserCookieJar *jar, std::function<void()> onClose,
                                 QWidget *parent)
    : QWidget(parent), m_cookieStore(cookieStore), m_jar(jar), m_onClose(std::move(onClose)) {
    setMinimumSize(650, 400);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The list is still empty here, so the rebuildView call below picks the empty page. The stores
    // are first read when the panel is shown or the jar reports a change.
    buildBody();
    if (m_jar)
        connect(m_jar, &BrowserCookieJar::cookiesChanged, this, &SiteDataManager::loadSiteData);
    rebuildView();
}

// Replaces the whole content under the window's own layout. m_stack, m_rowsHolder and m_rows live
// inside m_body, so the delete takes them along and they dangle until they are assigned again
// below. The new row layout is empty, which is why both callers follow up with rebuildView.
void SiteDataManager::buildBody() {
    // Called from the constructor and from a turn of the event loop of its own, never from
    // inside one of the old views: they can go at once.
    delete m_body;
    // Recorded while the views are being made, so that changeEvent can tell whether the colours in
    // use are still those of the application's palette.
    m_builtForPalette = QApplication::palette().cacheKey();
    m_body = new QWidget(this);
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(24, 20, 24, 12);
    titleBar->addWidget(UiStyle::label(L(QStringLiteral("siteData.title")), UiStyle::font(16, QFont::DemiBold),
                                       UiStyle::label(), m_body));
    titleBar->addStretch();
    auto *close = new QPushButton(m_body);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(UiStyle::symbolIcon(QStringLiteral("xmark.circle.fill"), UiStyle::secondaryLabel()));
    close->setIconSize(QSize(18, 18));
    close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    titleBar->addWidget(close);
    column->addLayout(titleBar);
    column->addWidget(UiStyle::divider(Qt::Horizontal, m_body));

    m_stack = new QStackedWidget(m_body);
    auto *empty = new QWidget(m_stack);
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(12);
    emptyColumn->addStretch();
    auto *globe = new QLabel(empty);
    globe->setPixmap(UiStyle::symbolPixmap(QStringLiteral("globe"), 36, UiStyle::withOpacity(UiStyle::gray(), 0.3),
                                           devicePixelRatioF()));
    globe->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(globe);
    QLabel *emptyText = UiStyle::label(L(QStringLiteral("siteData.empty")), UiStyle::font(14), UiStyle::secondaryLabel(), empty);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setObjectName(QStringLiteral("emptyState"));
    emptyColumn->addWidget(emptyText);
    emptyColumn->addStretch();
    // Page order matters: this is index 0 and the scroll area added later is index 1, and
    // rebuildView selects the pages by those numbers.
    m_stack->addWidget(empty);

    auto *scroll = new QScrollArea(m_stack);
    // Lets the rows holder follow the size of the viewport, so that rows span the full width and
    // the stretch at their end has room to take up.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setStyleSheet(UiStyle::slimScrollBarCss());
    m_rowsHolder = new QWidget(scroll);
    m_rows = new QVBoxLayout(m_rowsHolder);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    scroll->setWidget(m_rowsHolder);
    m_stack->addWidget(scroll);
    column->addWidget(m_stack, 1);
    layout()->addWidget(m_body);
    // A child added to a window on screen would show only in a later turn of the event loop.
    m_body->show();
}

// Each of the two event types queues its own zero timer. With a style event followed by a palette
// event, two timers run: the first sees a new cache key, rebuilds and stores that key; the second
// finds the keys equal and returns. A style change that leaves the application's palette alone
// therefore rebuilds nothing. The timers have this widget as context, so they are dropped if it is
// destroyed first.
void SiteDataManager::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // The colours are resolved when the views are made: a new theme makes them anew. A theme
    // arrives as a style and then a palette, each announced on its own; the views are made
    // once, after both, before the next paint.
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange)
        return;
    QTimer::singleShot(0, this, [this] {
        if (QApplication::palette().cacheKey() == m_builtForPalette)
            return;
        buildBody();
        rebuildView();
    });
}

void SiteDataManager::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as when a minimised window is
    // restored, and do not reload. A show made by the program does, which picks up changes to the
    // cookie store made while the panel was hidden, as no signal of the store is connected here.
    if (!event->spontaneous()) {
        logLine(QStringLiteral("[Tarvio] 网站数据管理面板已显示"));
        loadSiteData();
    }
}

// The fallback uses the key itself as a domain, so a stored site without a descriptor can match
// browser cookies only if its key reads like a host name.
QStringList SiteDataManager::webDataDomains(const QString &siteKey, const QList<SiteDescriptor> &descriptors) {
    if (const SiteDescriptor *descriptor = findDescriptor(descriptors, siteKey))
        return descriptor->sessionPolicy.effectiveWebDataDomains();
    return {siteKey};
}

QList<QNetworkCookie> SiteDataManager::browserCookiesOfSite(const QList<QNetworkCookie> &cookies,
                                                            const QString &siteKey,
                                                            const QList<SiteDescriptor> &descriptors) {
    const QStringList domains = webDataDomains(siteKey, descriptors);
    QList<QNetworkCookie> selected;
    for (const QNetworkCookie &cookie : cookies) {
        if (SiteSessionPolicy::matchesHost(cookie.domain(), domains))
            selected.append(cookie);
    }
    return selected;
}

// Works from its arguments alone, so it can be run without a window. A site gets a row if the
// cookie store lists it or if a browser cookie matches a registered site's domains; a browser
// cookie that matches no descriptor adds no row.
QList<SiteDataInfo> SiteDataManager::buildRows(CookieManager &cookieStore, const QList<SiteDescriptor> &descriptors,
                                               const QList<QNetworkCookie> &browserCookies) {
    QSet<QString> sites;
    for (const QString &stored : cookieStore.allStoredSites())
        sites.insert(stored);
    // A cookie may belong to several sites; it counts for each.
    QSet<QString> browserCookieSites;
    for (const SiteDescriptor &descriptor : descriptors) {
        const QStringList domains = descriptor.sessionPolicy.effectiveWebDataDomains();
        for (const QNetworkCookie &cookie : browserCookies) {
            if (SiteSessionPolicy::matchesHost(cookie.domain(), domains)) {
                browserCookieSites.insert(descriptor.siteKey);
                // One matching cookie is enough for this site. Only the inner loop ends, so the
                // next descriptor is still checked against the full cookie list.
                break;
            }
        }
    }
    sites.unite(browserCookieSites);

    QStringList ordered(sites.begin(), sites.end());
    // A QSet has no defined order, so without the sort the rows could change places between
    // reloads. The order is by key, not by the displayed name.
    std::sort(ordered.begin(), ordered.end());
    QList<SiteDataInfo> rows;
    for (const QString &site : ordered) {
        const CookieMap stored = cookieStore.getCookies(site);
        // Expiry concerns stored cookies only. A site known just from the browser has an empty map
        // here and is never marked as expired.
        const bool expired = !stored.isEmpty() && cookieStore.isExpired(site);
        const SiteDescriptor *descriptor = findDescriptor(descriptors, site);
        SiteDataInfo info;
        info.id = site;
        info.siteName = descriptor ? descriptor->displayName : capitalizedWords(site);
        info.hasCookie = !stored.isEmpty() || browserCookieSites.contains(site);
        info.cookieExpired = expired;
        // A login is claimed only from stored, unexpired cookies. With a descriptor, their names
        // must satisfy its session policy; without one there is nothing to check against, so
        // having such cookies is enough. A site with browser cookies alone ends up with hasCookie
        // true and isLoggedIn false, which the row shows as "valid" rather than "logged in".
        if (!stored.isEmpty() && !expired) {
            const QStringList names = stored.keys();
            info.isLoggedIn = !descriptor ||
                              descriptor->sessionPolicy.hasAuthenticatedCookieNames(QSet<QString>(names.begin(), names.end()));
        }
        rows.append(info);
    }
    return rows;
}

void SiteDataManager::loadSiteData() {
    // m_jar is a QPointer, so it is null both when no jar was given and after the jar was
    // destroyed; the rows then come from the cookie store alone.
    const QList<QNetworkCookie> browserCookies = m_jar ? m_jar->cookies() : QList<QNetworkCookie>();
    m_siteDataList = buildRows(m_cookieStore, VideoSiteFactory::allSiteDescriptors(), browserCookies);
    rebuildView();
}

void SiteDataManager::clearSite(const QString &siteKey) {
    m_cookieStore.clearCookies(siteKey);
    if (m_jar) {
        const QList<SiteDescriptor> descriptors = VideoSiteFactory::allSiteDescriptors();
        // The matches are copied into a list of their own before the first deletion, so the loop
        // does not depend on how the jar's contents change while cookies are removed.
        const QList<QNetworkCookie> selected = browserCookiesOfSite(m_jar->cookies(), siteKey, descriptors);
        for (const QNetworkCookie &cookie : selected)
            m_jar->deleteCookie(cookie);
        if (!selected.isEmpty())
            logLine(QStringLiteral("[Tarvio] 已清除 WebKit 数据: %1 (%2 条记录, domains=[%3])")
                        .arg(siteKey)
                        .arg(selected.size())
                        .arg(webDataDomains(siteKey, descriptors).join(QStringLiteral(", "))));
    }
    // The jar may not yet have taken note of the deletions, in which case the site's row is still
    // there after this load. The cookiesChanged signal then triggers another load that drops it.
    loadSiteData();
}

// Taking an item out of the layout does not delete its widget, so both are deleted here; otherwise
// old rows would stay behind as children of m_rowsHolder. The closing stretch has no widget, and
// deleting the null pointer does nothing. The widgets go at once, so this must not run from inside
// a signal of one of the rows.
void SiteDataManager::rebuildView() {
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (m_siteDataList.isEmpty()) {
        m_stack->setCurrentIndex(0);
        return;
    }
    auto *header = new QWidget(m_rowsHolder);
    header->setObjectName(QStringLiteral("columnHeader"));
    // A plain child widget does not paint its palette's window colour unless this is set.
    header->setAutoFillBackground(true);
    QPalette palette = header->palette();
    palette.setColor(QPalette::Window, UiStyle::withOpacity(UiStyle::controlBackground(), 0.5));
    header->setPalette(palette);
    auto *headerLine = new QHBoxLayout(header);
    // The inset and column widths are SiteDataRow's own constants, which keeps the headings above
    // the columns of the rows. Change them there, not here.
    headerLine->setContentsMargins(SiteDataRow::kSideInset, 10, SiteDataRow::kSideInset, 10);
    headerLine->setSpacing(0);
    headerLine->addWidget(headerLabel(QStringLiteral("siteData.site"), SiteDataRow::kSiteColumnWidth, Qt::AlignLeft, header));
    for (const char *key : {"siteData.cookie", "siteData.localStorage", "siteData.sessionStorage"})
        headerLine->addWidget(headerLabel(QString::fromLatin1(key), SiteDataRow::kBadgeColumnWidth, Qt::AlignHCenter, header));
    headerLine->addStretch();
    m_rows->addWidget(header);
    m_rows->addWidget(UiStyle::divider(Qt::Horizontal, m_rowsHolder));
    for (const SiteDataInfo &info : std::as_const(m_siteDataList)) {
        // The key is copied, and the timer's lambda holds a copy of its own. clearSite replaces
        // m_siteDataList and deletes the row while it still uses the key, so a reference into
        // either would dangle.
        const QString site = info.id;
        // The row goes with the rebuild, so its button's click must return first.
        auto *row = new SiteDataRow(
            info, [this, site] { QTimer::singleShot(0, this, [this, site] { clearSite(site); }); }, m_rowsHolder);
        row->setObjectName(QStringLiteral("row:") + site);
        m_rows->addWidget(row);
        auto *divider = new QWidget(m_rowsHolder);
        auto *dividerLine = new QHBoxLayout(divider);
        dividerLine->setContentsMargins(SiteDataRow::kSideInset, 0, 0, 0);
        dividerLine->addWidget(UiStyle::divider(Qt::Horizontal, divider));
        m_rows->addWidget(divider);
    }
    // Keeps a short list at the top instead of spreading the rows over the height of the viewport.
    m_rows->addStretch();
    m_stack->setCurrentIndex(1);
}

} // namespace tarvio::ui
