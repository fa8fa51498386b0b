#pragma once

#include "storage/site_session_policy.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

// Cookie name to value, in name order.
using CookieMap = QMap<QString, QString>;

// One cookie as the web login window captured it (converted from the browser engine's cookie
// object by the caller).
struct HTTPCookie {
    QString name;
    QString value;
    QString domain;
    QString path;
    bool isSecure = false;
    bool isHTTPOnly = false;
    // Absent for a session cookie.
    std::optional<QDateTime> expiresDate;
    friend bool operator==(const HTTPCookie &, const HTTPCookie &) = default;
};

// The full record of one stored cookie, as kept in a site's detail file. `expiresAt` is in
// seconds since 1970 and absent for a session cookie.
struct StoredCookieRecord {
    QString name;
    QString value;
    QString domain;
    QString path;
    bool isSecure = false;
    std::optional<double> expiresAt;
    bool isHTTPOnly = false;
    friend bool operator==(const StoredCookieRecord &, const StoredCookieRecord &) = default;
};

// "expiresAt" is left out for a session cookie.
QJsonObject toJson(const StoredCookieRecord &record);
// Every member but "expiresAt" is required and must have its JSON type ("expiresAt" may be
// missing or null); unknown members are ignored. Anything else gives nothing.
std::optional<StoredCookieRecord> storedCookieRecordFromJson(const QJsonObject &json);

// Why a Netscape cookie export failed.
struct CookieExportError {
    enum class Kind {
        noCookies,      // the cookie map was empty; nothing was written
        invalidSiteKey, // the site key is not a plain name (see CookieManager::isValidSiteKey)
        fileSystem,     // the export folder or the file could not be made
    };
    Kind kind = Kind::noCookies;
    // The file system's own message for `fileSystem`.
    QString detail;

    [[nodiscard]] QString description() const;
    friend bool operator==(const CookieExportError &, const CookieExportError &) = default;
};

// Keeps the cookies of each site between runs and answers which of them go with a request.
//
// Four files per site live in `cookieDir`: "<site>.json" (name to value), "<site>.expiry" (the
// session expiry, seconds since 1970 as text), "<site>.expiries.json" (name to expiry) and
// "<site>.cookie-details.json" (the full records). Each is mirrored in an in-memory cache that
// is filled on the first successful read or on a save and lives as long as the object; after
// the first read of a site every question is answered from memory.
//
// Site keys are plain names (see isValidSiteKey); any other key is refused: saving does nothing
// but log, reading gives nothing, so no key can reach a file outside the folder.
//
// The folders are kept at mode 0700 and every file the store writes at 0600; files are replaced
// atomically. Exports for the extractor go to `exportDir` (one new file per export).
//
// Thread-safe: called from the main thread and from parse, extractor and engine threads. One
// lock guards the caches and is never held during file work or across a call into another
// component. Saves of the same site are serialised among themselves, so the files and the cache
// always end up holding the same, complete save; saves of different sites run in parallel.
class CookieManager {
public:
    using SessionPolicyProvider = std::function<std::optional<SiteSessionPolicy>(const QString &siteKey)>;
    using Clock = std::function<QDateTime()>;
    using ReadObserver = std::function<void(const QString &site)>;

    // Creates `cookieDir` (mode 0700, also tightened when it exists) and tightens the files in
    // it to 0600. `exportDir` is created on the first export.
    CookieManager(QString cookieDir, QString exportDir);
    CookieManager(const CookieManager &) = delete;
    CookieManager &operator=(const CookieManager &) = delete;

    // A plain name of at most 128 characters: letters, digits, '-', '_' and '.', not starting
    // with '.' (so neither "." nor ".."), and not containing ".expiries" or ".cookie-details"
    // (which would make its files collide with another site's).
    [[nodiscard]] static bool isValidSiteKey(const QString &siteKey);

    // The site registry installs this; without it (or when it gives nothing for a key) a site
    // has no session policy.
    void setSessionPolicyProvider(SessionPolicyProvider provider);
    // The current time; the system clock by default.
    void setClock(Clock clock);
    // Told the site of every getCookies() call (also those made by the calls below), on the
    // caller's thread; lets a test count reads. None by default.
    void setReadObserver(ReadObserver observer);

    [[nodiscard]] QString cookieDir() const { return m_cookieDir; }
    [[nodiscard]] QString exportDir() const { return m_exportDir; }

    // The site's stored values; empty when there are none or the file cannot be read.
    [[nodiscard]] CookieMap getCookies(const QString &site);

    // Stores what a login captured: replaces the values, the full records and the expiry
    // records. A later cookie with the same name replaces the earlier value; records are kept
    // per domain, path and name. Only cookies expiring after now give per-cookie expiries, and
    // the latest of them becomes the session expiry; when there is none, the earlier expiry
    // records are dropped, so an old expiry cannot outlive a login made of session cookies.
    // Fails, with the reason, for an invalid key or when a file could not be written (the
    // in-memory answers hold the new cookies all the same until the object goes).
    std::expected<void, QString> saveFromHTTPCookies(const QList<HTTPCookie> &cookies, const QString &site);

    // Replaces the site's values only (the extractor's merged session cookies); the records
    // and expiries stay as they are.
    void saveCookies(const CookieMap &cookies, const QString &site);

    // What mergeCookies did: whether the values changed (and were written), and how many names
    // the merge added to the stored ones.
    struct MergeOutcome {
        bool changed = false;
        int added = 0;
        friend bool operator==(const MergeOutcome &, const MergeOutcome &) = default;
    };

    // Merges `cookies` into the site's stored values (a given name replaces the stored value,
    // other stored names stay) and writes the result when it differs from what was stored; the
    // records and expiries stay as they are. The read, merge and write happen under the site's
    // save lock, so merges that run at the same time, and any other save of the site, never
    // lose each other's cookies. An invalid key changes nothing.
    MergeOutcome mergeCookies(const CookieMap &cookies, const QString &site);

    [[nodiscard]] std::optional<QDateTime> getExpiry(const QString &site);

    // With a session policy naming critical cookies that have stored expiries, the first
    // critical cookie expired before now decides; a site without any expiry information is
    // not expired.
    [[nodiscard]] bool isExpired(const QString &site);

    // Stored values, not expired, and, with a session policy, the stored names pass its
    // authentication test.
    [[nodiscard]] bool hasValidSession(const QString &site);

    // The keys that have a value file, in listing order.
    [[nodiscard]] QStringList allStoredSites() const;

    // Forgets the site and deletes its four files (missing files are fine).
    void clearCookies(const QString &site);

    // The Cookie header value for a request of the site, or nothing. Cookies go only to a host
    // that the site's session policy covers (SiteSessionPolicy::matchesHost over its request
    // domains); without a policy, only to the host equal to the key or ending in "." + key.
    // Where a cookie has stored records, one of them must match the request: its domain
    // (the host or a subdomain), its path, and its secure flag (https only). Pairs whose name
    // or value holds a line break or NUL are never sent.
    [[nodiscard]] std::optional<QString> cookieHeader(const QString &site, const QUrl &requestURL);

    // Writes the given values as a Netscape cookie file for the extractor into `exportDir` and
    // returns its path; the caller deletes it after the run. Stored records give domains, paths,
    // flags and expiries; values without a record are written for the policy's export domain,
    // or "." + key + ".com". Records with a tab, carriage return or line feed in a field are
    // left out. Fails on an empty map, an invalid key or a file-system error.
    [[nodiscard]] std::expected<QString, CookieExportError> writeNetscapeCookiesFile(const CookieMap &cookies,
                                                                                   const QString &site);

    // Deletes exported cookie files (and unfinished ones) left in `exportDir` by earlier runs.
    // Call at start-up, before any export of this run.
    void removeStaleExportedCookieFiles();

private:
    struct ExpiryEntry {
        std::optional<double> secondsSince1970; // nothing = known to have no expiry
    };

    [[nodiscard]] bool acceptKey(const QString &site, const char *operation) const;
    [[nodiscard]] std::optional<SiteSessionPolicy> sessionPolicy(const QString &site) const;
    [[nodiscard]] double nowSeconds() const;
    [[nodiscard]] std::shared_ptr<std::mutex> writeLock(const QString &site);
    [[nodiscard]] QString sitePath(const QString &site, const char *suffix) const;

    std::expected<void, QString> writeValues(const CookieMap &cookies, const QString &site);
    std::expected<void, QString> savePerCookieExpiry(const QMap<QString, double> &expiries, const QString &site);
    std::expected<void, QString> saveDetailedCookies(QList<StoredCookieRecord> records, const QString &site);
    std::expected<void, QString> saveExpiry(std::optional<double> secondsSince1970, const QString &site);
    [[nodiscard]] QMap<QString, double> getPerCookieExpiry(const QString &site);
    [[nodiscard]] QList<StoredCookieRecord> getDetailedCookies(const QString &site);
    [[nodiscard]] std::optional<double> getExpirySeconds(const QString &site);
    [[nodiscard]] bool shouldAttachCookies(const QString &site, const QString &host) const;
    [[nodiscard]] QList<StoredCookieRecord> exportableCookieRecords(const QString &site, const CookieMap &cookies);
    void logCookieExportDiagnostics(const CookieMap &cookies, const QString &site) const;

    const QString m_cookieDir;
    const QString m_exportDir;

    mutable std::mutex m_configLock;
    SessionPolicyProvider m_policyProvider;
    Clock m_clock;
    ReadObserver m_readObserver;

    std::mutex m_writeLocksGuard;
    std::map<QString, std::shared_ptr<std::mutex>> m_writeLocks;

    std::mutex m_cacheLock;
    std::map<QString, CookieMap> m_cookieCache;
    std::map<QString, ExpiryEntry> m_expiryCache;
    std::map<QString, QMap<QString, double>> m_perCookieExpiryCache;
    std::map<QString, QList<StoredCookieRecord>> m_detailedCookieCache;
};

} // namespace tarvio
