/*
 * Draws one site's line of the site-data table. The flags of a SiteDataInfo are first turned into
 * SiteDataBadge values (symbol, text key, colour, hint key) by static functions that create no
 * widgets, and badgeWidget then makes a fixed-width cell of each. The constructor puts the cells
 * in the order of the table's header and ends with the clear button. The row does not keep the
 * info, so a changed state needs a new row, and clearing is left entirely to the callback.
 */
#include "ui/weblogin/site_data_row.h"

#include "storage/localization.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tarvio::ui {

// The checks run from strongest to weakest and the first hit decides. With a cookie that is
// expired, the badge is red whatever loggedIn says; with hasCookie false, the other two flags are
// ignored. The "no cookie" badge has an empty text key, so it shows as an icon without a word.
SiteDataBadge SiteDataRow::cookieStatusBadge(bool hasCookie, bool expired, bool loggedIn) {
    if (!hasCookie)
        return {QStringLiteral("minus.circle"), QString(), UiStyle::withOpacity(UiStyle::gray(), 0.4),
                QStringLiteral("siteData.noneHint")};
    if (expired)
        return {QStringLiteral("xmark.circle.fill"), QStringLiteral("siteData.expired"), UiStyle::red(),
                QStringLiteral("siteData.expiredHint")};
    // Reached when there are cookies that have not expired but do not prove a login, for example
    // those held by the browser alone.
    if (!loggedIn)
        return {QStringLiteral("circle.fill"), QStringLiteral("siteData.valid"), UiStyle::orange(),
                QStringLiteral("siteData.validHint")};
    return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("siteData.loggedIn"), UiStyle::green(),
            QStringLiteral("siteData.loggedInHint")};
}

// The type becomes part of the hint key: "localStorage" gives "siteData.localStorageHint" when
// active and "siteData.localStorageNoneHint" when not. A new type therefore needs both texts in
// the localization.
SiteDataBadge SiteDataRow::storageBadge(bool active, const QString &type) {
    if (active)
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("siteData.hasData"), UiStyle::green(),
                QStringLiteral("siteData.") + type + QStringLiteral("Hint")};
    return {QStringLiteral("minus.circle"), QStringLiteral("siteData.noData"), UiStyle::withOpacity(UiStyle::gray(), 0.4),
            QStringLiteral("siteData.") + type + QStringLiteral("NoneHint")};
}

// Keys are compared exactly, in lower case; a site without a symbol of its own gets the globe.
QString SiteDataRow::siteSymbol(const QString &siteKey) {
    if (siteKey == QLatin1String("youtube"))
        return QStringLiteral("play.rectangle.fill");
    if (siteKey == QLatin1String("bilibili"))
        return QStringLiteral("tv.fill");
    return QStringLiteral("globe");
}

// The fixed width keeps the cells of different rows in line, and the stretches on both sides
// centre the icon and word within it. The tooltip sits on the holder, so it covers the empty space
// of the cell too.
QWidget *SiteDataRow::badgeWidget(const SiteDataBadge &badge, QWidget *parent) {
    auto *holder = new QWidget(parent);
    holder->setFixedWidth(kBadgeColumnWidth);
    holder->setToolTip(L(badge.hintKey));
    auto *line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    line->addStretch();
    auto *image = new QLabel(holder);
    // Rendered for the screen's pixel ratio, so that the symbol stays sharp on high-density
    // displays.
    image->setPixmap(UiStyle::symbolPixmap(badge.symbol, 14, badge.color, holder->devicePixelRatioF()));
    image->setObjectName(QStringLiteral("badgeImage"));
    line->addWidget(image);
    if (!badge.textKey.isEmpty()) {
        // The storage badge's "no data" word is plain gray; its image keeps the faint gray.
        QColor textColor = badge.color;
        if (badge.textKey == QLatin1String("siteData.noData"))
            textColor = UiStyle::gray();
        QLabel *text = UiStyle::label(L(badge.textKey), UiStyle::font(11), textColor, holder);
        text->setObjectName(QStringLiteral("badgeText"));
        line->addWidget(text);
    }
    line->addStretch();
    return holder;
}

SiteDataRow::SiteDataRow(const SiteDataInfo &info, std::function<void()> onClear, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kSideInset, 10, kSideInset, 10);
    row->setSpacing(0);

    auto *site = new QWidget(this);
    site->setFixedWidth(kSiteColumnWidth);
    auto *siteLine = new QHBoxLayout(site);
    siteLine->setContentsMargins(0, 0, 0, 0);
    siteLine->setSpacing(8);
    auto *icon = new QLabel(site);
    icon->setPixmap(UiStyle::symbolPixmap(siteSymbol(info.id), 14, UiStyle::blue(), devicePixelRatioF()));
    siteLine->addWidget(icon);
    // The site name is display text already, so it is not looked up with L() as the badge texts
    // are.
    QLabel *name = UiStyle::label(info.siteName, UiStyle::font(13, QFont::Medium), UiStyle::label(), site);
    name->setObjectName(QStringLiteral("siteName"));
    siteLine->addWidget(name, 1);
    row->addWidget(site);

    QWidget *cookie = badgeWidget(cookieStatusBadge(info.hasCookie, info.cookieExpired, info.isLoggedIn), this);
    cookie->setObjectName(QStringLiteral("cookieBadge"));
    row->addWidget(cookie);
    QWidget *local = badgeWidget(storageBadge(info.hasLocalStorage, QStringLiteral("localStorage")), this);
    local->setObjectName(QStringLiteral("localStorageBadge"));
    row->addWidget(local);
    QWidget *session = badgeWidget(storageBadge(info.hasSessionStorage, QStringLiteral("sessionStorage")), this);
    session->setObjectName(QStringLiteral("sessionStorageBadge"));
    row->addWidget(session);
    // Takes up the spare width, which pushes the clear button to the right edge.
    row->addStretch();

    // The whole red rounded rectangle is the button, so a click anywhere on it clears.
    m_clearButton = new QPushButton(L(QStringLiteral("siteData.clear")), this);
    m_clearButton->setFont(UiStyle::font(12, QFont::Medium));
    m_clearButton->setCursor(Qt::PointingHandCursor);
    m_clearButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                                                " border-radius: 6px; padding: 5px 12px; }")
                                     .arg(UiStyle::css(UiStyle::red())));
    // The callback runs while the button is still delivering its click, so it must not delete this
    // row directly; SiteDataManager puts the work off to a later turn of the event loop. An empty
    // callback is allowed and makes the click do nothing, where calling it would throw.
    connect(m_clearButton, &QPushButton::clicked, this, [onClear = std::move(onClear)] {
        if (onClear)
            onClear();
    });
    row->addWidget(m_clearButton);
}

} // namespace tarvio::ui
