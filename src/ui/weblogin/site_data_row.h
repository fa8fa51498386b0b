#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;

namespace tarvio::ui {

// One line of the site-data manager: what the login data of one site look like. Built by
// SiteDataManager::buildRows; the row only shows it.
struct SiteDataInfo {
    // The site key, as the cookie store and the site registry use it.
    QString id;
    QString siteName;
    // The cookie store or the login browser holds cookies of the site.
    bool hasCookie = false;
    // The cookie store holds cookies of the site and reports them expired.
    bool cookieExpired = false;
    // The cookie store holds unexpired cookies that pass the site's login rule.
    bool isLoggedIn = false;
    // The login browser's storage of the site. The browser engine cannot list it per site, so
    // the manager leaves these false.
    bool hasLocalStorage = false;
    bool localStorageExpired = false;
    bool hasSessionStorage = false;
    bool sessionStorageExpired = false;
    friend bool operator==(const SiteDataInfo &, const SiteDataInfo &) = default;
};

// What one badge of a row shows: a symbol, an optional word (a localisation key, "" for none),
// the colour of both, and the localisation key of its hover hint.
struct SiteDataBadge {
    QString symbol;
    QString textKey;
    QColor color;
    QString hintKey;
    friend bool operator==(const SiteDataBadge &, const SiteDataBadge &) = default;
};

// One row of the site-data manager: icon and name, the cookie badge, the two storage badges and
// the red clear button, in columns of 140, 120, 120 and 120 wide after an inset of 24, the same
// as the manager's column header. Keeps no state; main thread only.
class SiteDataRow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSiteColumnWidth = 140;
    static constexpr int kBadgeColumnWidth = 120;
    static constexpr int kSideInset = 24;

    SiteDataRow(const SiteDataInfo &info, std::function<void()> onClear, QWidget *parent = nullptr);

    // The cookie badge; the first matching case wins: no cookie, expired, not logged in,
    // logged in.
    [[nodiscard]] static SiteDataBadge cookieStatusBadge(bool hasCookie, bool expired, bool loggedIn);
    // A storage badge; `type` is "localStorage" or "sessionStorage" (it names the hint key).
    [[nodiscard]] static SiteDataBadge storageBadge(bool active, const QString &type);
    // The symbol in front of a site's name.
    [[nodiscard]] static QString siteSymbol(const QString &siteKey);

    [[nodiscard]] QPushButton *clearButton() const { return m_clearButton; }

private:
    static QWidget *badgeWidget(const SiteDataBadge &badge, QWidget *parent);

    QPushButton *m_clearButton = nullptr;
};

} // namespace tarvio::ui
