/*
 * Keeps each site's login cookies in up to four files of a private folder, mirrors them in memory,
 * and turns them into request headers or Netscape export files. Reads try the cache, then the
 * disk; saves update the cache first and the file second. Saving, merging and clearing hold the
 * site's write lock throughout and take the cache lock only briefly inside it, so that order must
 * be kept. The name-to-value map decides which cookies exist, while the detailed records and
 * expiries only add where and how long they apply.
 */
#include "storage/cookie_manager.h"

#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

// The names of two other per-site files also end in this suffix, so allStoredSites() has to filter
// those out by their middle part.
constexpr char kValueSuffix[] = ".json";
constexpr char kExpirySuffix[] = ".expiry";
constexpr char kPerCookieExpirySuffix[] = ".expiries.json";
constexpr char kDetailSuffix[] = ".cookie-details.json";
// Stands between the site key and the unique part of an export's name;
// removeStaleExportedCookieFiles() deletes only names that contain it.
constexpr char kExportMarker[] = "_netscape_";
constexpr qsizetype kMaxSiteKeyLength = 128;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Serves only the yes/no diagnostic line written before an export; whether a session is valid is
// decided by the site's policy instead.
constexpr std::array kYouTubeLoginCookieNames = {
    "LOGIN_INFO", "SAPISID", "__Secure-1PAPISID", "__Secure-3PAPISID", "SID",
    "__Secure-1PSID", "__Secure-3PSID", "HSID", "SSID",
};

// The message is copied into the QString before the local buffer goes out of scope.
QString errnoText(int error) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the message, which may or may not be `buffer`.
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// A key as it may appear in a log line: hostile keys can hold line breaks or path characters.
QString printableKey(const QString &key) {
    // The argument lists what stays unencoded, so slashes and dots remain readable while a line
    // break becomes "%0A". The result is plain ASCII, so the cut at 200 cannot split a character.
    QString text = QString::fromLatin1(key.toUtf8().toPercentEncoding("/."));
    if (text.size() > 200)
        text = text.left(200) + QStringLiteral("...");
    return text;
}

// Creates `path` (and its parents) and makes sure it is private to the user. The folder itself
// is created with 0700 so it is never briefly readable by others; an existing folder is
// tightened. Fails only when the folder does not exist afterwards.
std::expected<void, QString> ensurePrivateDir(const QString &path) {
    const QFileInfo info(path);
    // Only the parents are made here, with default permissions; the last folder is left to mkdir
    // below, which can set its mode at creation.
    if (!QDir().mkpath(info.absolutePath()))
        return std::unexpected(QStringLiteral("无法创建文件夹 %1").arg(info.absolutePath()));
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), kPrivateDirMode) != 0 && errno != EEXIST) {
        // Saved at once because building the message may call functions that overwrite errno.
        const int error = errno;
        return std::unexpected(QStringLiteral("无法创建文件夹 %1: %2").arg(path, errnoText(error)));
    }
    // EEXIST is also reported when a plain file has the name, hence this check. stat follows
    // links, so a symbolic link to a folder is accepted.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(QStringLiteral("不是文件夹: %1").arg(path));
    // The mask 07777 includes the setuid, setgid and sticky bits, so a folder with mode 02700
    // counts as different and is reset as well.
    if ((st.st_mode & 07777) != kPrivateDirMode)
        ::chmod(native.constData(), kPrivateDirMode);
    return {};
}

// Sets a regular file (never a symlink's target) to 0600.
void tightenFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateFileMode)
        ::chmod(native.constData(), kPrivateFileMode);
}

// Writes `data` to a private temporary file beside `path` (mode 0600 from the start), flushes
// it to disk and renames it over `path`, so readers see the old or the new file, never a part.
std::expected<void, QString> writeFileAtomically(const QString &path, const QByteArray &data) {
    const QFileInfo info(path);
    // The temporary file must share the target's folder, because rename replaces a file atomically
    // only within one file system. For "/c/a.json" the template is "/c/.a.json.XXXXXX"; the
    // leading dot keeps a leftover from being taken for a site.
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                                        + QStringLiteral(".XXXXXX"));
    // mkstemp writes the chosen name into tmpl itself, so the unlink and rename calls below use
    // the real file name.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        const int error = errno;
        return std::unexpected(QStringLiteral("无法写入 %1: %2").arg(path, errnoText(error)));
    }
    // Takes the error as a value, so errno is read before close and unlink can change it. Use it
    // only while fd is open: the later failure branches clean up on their own because a second
    // close could hit a descriptor that another thread has just been given.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(tmpl.constData());
        return std::unexpected(QStringLiteral("无法写入 %1: %2").arg(path, errnoText(error)));
    };
    ::fchmod(fd, kPrivateFileMode);
    const char *cursor = data.constData();
    qsizetype remaining = data.size();
    // write may accept fewer bytes than asked, so the loop advances by what was taken. An
    // interrupted call is repeated from the same position, and empty data skips the loop and
    // leaves an empty file.
    while (remaining > 0) {
        const ssize_t written = ::write(fd, cursor, static_cast<size_t>(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        cursor += written;
        remaining -= written;
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name pointing at incomplete data.
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tmpl.constData());
        return std::unexpected(QStringLiteral("无法写入 %1: %2").arg(path, errnoText(error)));
    }
    if (::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(tmpl.constData());
        return std::unexpected(QStringLiteral("无法写入 %1: %2").arg(path, errnoText(error)));
    }
    return {};
}

// Gives nothing only when the file cannot be opened. An empty file yields empty bytes, which each
// of the decoders below then rejects.
std::optional<QByteArray> readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// The result is ignored because a file that is already absent is a normal case. A symbolic link is
// removed itself, not its target.
void removeFile(const QString &path) {
    ::unlink(QFile::encodeName(path).constData());
}

std::optional<QJsonDocument> parseJson(const QByteArray &bytes) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

// One value of the wrong type rejects the whole map instead of yielding a partial login:
// {"a":"1","b":2} gives nothing.
std::optional<CookieMap> decodeValues(const QByteArray &bytes) {
    const auto document = parseJson(bytes);
    if (!document || !document->isObject())
        return std::nullopt;
    CookieMap values;
    const QJsonObject object = document->object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        values.insert(it.key(), it.value().toString());
    }
    return values;
}

// As strict as decodeValues(): a single entry that is not a number discards the whole file, and
// the caller then sees no per-cookie expiries.
std::optional<QMap<QString, double>> decodePerCookieExpiries(const QByteArray &bytes) {
    const auto document = parseJson(bytes);
    if (!document || !document->isObject())
        return std::nullopt;
    QMap<QString, double> expiries;
    const QJsonObject object = document->object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isDouble())
            return std::nullopt;
        expiries.insert(it.key(), it.value().toDouble());
    }
    return expiries;
}

// One malformed record rejects the complete list. An empty array is valid and gives an empty list,
// which differs from the "nothing" returned for unreadable content.
std::optional<QList<StoredCookieRecord>> decodeRecords(const QByteArray &bytes) {
    const auto document = parseJson(bytes);
    if (!document || !document->isArray())
        return std::nullopt;
    QList<StoredCookieRecord> records;
    for (const QJsonValue &value : document->array()) {
        if (!value.isObject())
            return std::nullopt;
        auto record = storedCookieRecordFromJson(value.toObject());
        if (!record)
            return std::nullopt;
        records.append(*record);
    }
    return records;
}

// The session expiry file holds the bare number: no white space, nothing else.
std::optional<double> decodeExpiry(const QByteArray &bytes) {
    const QString text = QString::fromUtf8(bytes);
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        if (c.isSpace())
            return std::nullopt;
    }
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

// The shortest decimal that reads back to the same double, with ".0" for a whole number.
QString encodeExpiry(double seconds) {
    // Large enough for every double in fixed notation: the largest has 309 digits and the smallest
    // need about 330 characters, so to_chars cannot run out of room. 1700000000 is written as
    // "1700000000.0", while 1700000000.25 stays as it is.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

// Orders by domain, path, name and then value, so the files do not depend on the order in which
// cookies arrive. Records equal in all four keep their relative order.
void sortRecords(QList<StoredCookieRecord> &records) {
    std::stable_sort(records.begin(), records.end(), [](const StoredCookieRecord &a, const StoredCookieRecord &b) {
        if (a.domain != b.domain)
            return a.domain < b.domain;
        if (a.path != b.path)
            return a.path < b.path;
        if (a.name != b.name)
            return a.name < b.name;
        return a.value < b.value;
    });
}

// The expiry is stored in seconds with a millisecond fraction: 1700000000250 ms becomes
// 1700000000.25. A cookie with no date or an invalid one gets no expiry, which marks it as a
// session cookie.
StoredCookieRecord recordFromCookie(const HTTPCookie &cookie) {
    StoredCookieRecord record;
    record.name = cookie.name;
    record.value = cookie.value;
    record.domain = cookie.domain;
    record.path = cookie.path;
    record.isSecure = cookie.isSecure;
    record.isHTTPOnly = cookie.isHTTPOnly;
    if (cookie.expiresDate && cookie.expiresDate->isValid())
        record.expiresAt = static_cast<double>(cookie.expiresDate->toMSecsSinceEpoch()) / 1000.0;
    return record;
}

// A stored record's domain covers the host itself and its subdomains (the exported file says
// the same with its include-subdomains column). A record without a domain covers every host
// that the site's host rule let through.
bool recordDomainMatches(const QString &host, const QString &domain) {
    // Only the domain is lower-cased here, so `host` must already be lower case. ".Example.com"
    // becomes "example.com", which covers "example.com" and "a.example.com" but not
    // "badexample.com", since the suffix is compared together with its dot.
    QString normalized = domain.toLower();
    while (normalized.startsWith(QLatin1Char('.')))
        normalized.remove(0, 1);
    if (normalized.isEmpty())
        return true;
    return host == normalized || host.endsWith(QLatin1Char('.') + normalized);
}

// Cookie path matching: the request path equals the cookie path, or continues it after a "/".
bool recordPathMatches(const QString &requestPath, const QString &cookiePath) {
    // An empty path, one without a leading slash, and "/" all cover every request path.
    if (cookiePath.isEmpty() || !cookiePath.startsWith(QLatin1Char('/')) || cookiePath == QStringLiteral("/"))
        return true;
    if (requestPath == cookiePath)
        return true;
    if (!requestPath.startsWith(cookiePath))
        return false;
    // The request path is known to be longer than the cookie path here, so at() stays in range.
    // "/app" covers "/app/x" but not "/apple"; "/app/" already ends at a boundary and needs no
    // further check.
    return cookiePath.endsWith(QLatin1Char('/')) || requestPath.at(cookiePath.size()) == QLatin1Char('/');
}

// Any of these characters would end or corrupt the header line, so cookieHeader() leaves such a
// cookie out.
bool unsafeInHeader(const QString &text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

// Tabs separate the fields and line breaks the records of the export, and the format written here
// has no escaping for them.
bool unsafeInNetscapeField(const QString &text) {
    return text.contains(QLatin1Char('\t')) || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// Session cookies are written as "0", and so is a NaN expiry, which has no integer form.
QString netscapeExpiresAt(const StoredCookieRecord &record) {
    if (!record.expiresAt || std::isnan(*record.expiresAt))
        return QStringLiteral("0");
    // Drops the fraction, so 1700000000.9 becomes 1700000000. Converting a double outside the
    // range of qint64 is undefined in C++, so both ends are pinned before the cast; -2^63 itself
    // still fits and passes.
    const double truncated = std::trunc(*record.expiresAt);
    // 2^63 is exactly representable; anything at or beyond it is pinned to the range.
    constexpr double kLimit = 9223372036854775808.0;
    if (truncated >= kLimit)
        return QString::number(std::numeric_limits<qint64>::max());
    if (truncated < -kLimit)
        return QString::number(std::numeric_limits<qint64>::min());
    return QString::number(static_cast<qint64>(truncated));
}

} // namespace

QJsonObject toJson(const StoredCookieRecord &record) {
    QJsonObject json{
        {QStringLiteral("name"), record.name},
        {QStringLiteral("value"), record.value},
        {QStringLiteral("domain"), record.domain},
        {QStringLiteral("path"), record.path},
        {QStringLiteral("isSecure"), record.isSecure},
        {QStringLiteral("isHTTPOnly"), record.isHTTPOnly},
    };
    // The key is left out rather than written as null; storedCookieRecordFromJson() reads a
    // missing key as no expiry, so the record survives a round trip.
    if (record.expiresAt)
        json.insert(QStringLiteral("expiresAt"), *record.expiresAt);
    return json;
}

std::optional<StoredCookieRecord> storedCookieRecordFromJson(const QJsonObject &json) {
    const QJsonValue name = json.value(QStringLiteral("name"));
    const QJsonValue value = json.value(QStringLiteral("value"));
    const QJsonValue domain = json.value(QStringLiteral("domain"));
    const QJsonValue path = json.value(QStringLiteral("path"));
    const QJsonValue isSecure = json.value(QStringLiteral("isSecure"));
    const QJsonValue isHTTPOnly = json.value(QStringLiteral("isHTTPOnly"));
    const QJsonValue expiresAt = json.value(QStringLiteral("expiresAt"));
    // A missing key reads as an undefined value and fails its type test, so all six fields are
    // mandatory.
    if (!name.isString() || !value.isString() || !domain.isString() || !path.isString() || !isSecure.isBool()
        || !isHTTPOnly.isBool())
        return std::nullopt;
    // Missing and null both mean no expiry, but any other type rejects the record, and with it the
    // whole file in decodeRecords().
    if (!expiresAt.isUndefined() && !expiresAt.isNull() && !expiresAt.isDouble())
        return std::nullopt;
    StoredCookieRecord record;
    record.name = name.toString();
    record.value = value.toString();
    record.domain = domain.toString();
    record.path = path.toString();
    record.isSecure = isSecure.toBool();
    record.isHTTPOnly = isHTTPOnly.toBool();
    if (expiresAt.isDouble())
        record.expiresAt = expiresAt.toDouble();
    return record;
}

// Only a file system error uses `detail`, which holds the message from ensurePrivateDir() or
// writeFileAtomically(); the other two kinds have fixed texts.
QString CookieExportError::description() const {
    switch (kind) {
    case Kind::noCookies:
        return QStringLiteral("无 Cookie 可导出");
    case Kind::invalidSiteKey:
        return QStringLiteral("无效的站点键");
    case Kind::fileSystem:
        return detail;
    }
    return detail;
}

CookieManager::CookieManager(QString cookieDir, QString exportDir)
    : m_cookieDir(std::move(cookieDir)), m_exportDir(std::move(exportDir)) {
    // A constructor has no result to report this through, so it just stops; later writes return
    // their own errors. The export folder is prepared only when an export is written.
    if (!ensurePrivateDir(m_cookieDir))
        return;
    // Files written by older versions carried the default permissions.
    const QDir dir(m_cookieDir);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort))
        tightenFile(dir.filePath(name));
}

// The key becomes part of a file name, so the allowed characters exclude path separators, and the
// ban on a leading dot excludes ".", ".." and hidden names.
bool CookieManager::isValidSiteKey(const QString &siteKey) {
    if (siteKey.isEmpty() || siteKey.size() > kMaxSiteKeyLength || siteKey.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : siteKey) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
                           || u == '_' || u == '.';
        if (!plain)
            return false;
    }
    // A key "a.expiries" would store its values in "a.expiries.json", which is also the per-cookie
    // expiry file of the site "a". The same clash exists for ".cookie-details".
    return !siteKey.contains(QStringLiteral(".expiries")) && !siteKey.contains(QStringLiteral(".cookie-details"));
}

// Applies from the next policy lookup on; a lookup already running keeps the copy it took. An
// empty function removes the policies, and the default rules then apply.
void CookieManager::setSessionPolicyProvider(SessionPolicyProvider provider) {
    std::lock_guard lock(m_configLock);
    m_policyProvider = std::move(provider);
}

// An empty function switches back to the system time.
void CookieManager::setClock(Clock clock) {
    std::lock_guard lock(m_configLock);
    m_clock = std::move(clock);
}

// The observer is told of every getCookies() call, before the key check and the cache lookup, so
// it also sees invalid keys, cache hits and the read made inside mergeCookies().
void CookieManager::setReadObserver(ReadObserver observer) {
    std::lock_guard lock(m_configLock);
    m_readObserver = std::move(observer);
}

// Guards the methods that write, clear or export, and logs what it refuses. The getters call
// isValidSiteKey() directly and quietly return nothing for a bad key.
bool CookieManager::acceptKey(const QString &site, const char *operation) const {
    if (isValidSiteKey(site))
        return true;
    platform::logLine(QStringLiteral("[Tarvio] 拒绝无效的站点键 (%1): \"%2\"")
                          .arg(QLatin1String(operation), printableKey(site)));
    return false;
}

std::optional<SiteSessionPolicy> CookieManager::sessionPolicy(const QString &site) const {
    // Copied under the lock and called outside it, so a slow provider does not block the setters,
    // and one that calls a setter does not deadlock.
    SessionPolicyProvider provider;
    {
        std::lock_guard lock(m_configLock);
        provider = m_policyProvider;
    }
    if (!provider)
        return std::nullopt;
    return provider(site);
}

// Uses the same unit as the stored expiries, seconds since 1970 with a millisecond fraction, so
// the two can be compared directly.
double CookieManager::nowSeconds() const {
    Clock clock;
    {
        std::lock_guard lock(m_configLock);
        clock = m_clock;
    }
    const QDateTime now = clock ? clock() : QDateTime::currentDateTimeUtc();
    return static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
}

// Creates the site's mutex on first use; the guard covers only the map lookup, so different sites
// never wait for each other's disk writes. The mutex is not recursive: a method that holds it must
// call helpers such as writeValues(), not another method that locks.
std::shared_ptr<std::mutex> CookieManager::writeLock(const QString &site) {
    std::lock_guard lock(m_writeLocksGuard);
    auto &entry = m_writeLocks[site];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

// Does no checking of its own, so the key must have passed isValidSiteKey() before it gets here.
QString CookieManager::sitePath(const QString &site, const char *suffix) const {
    return m_cookieDir + QLatin1Char('/') + site + QLatin1String(suffix);
}

// A missing, unreadable or malformed file gives an empty map that is not cached, so the next call
// tries the disk again. An empty map stored by a save or a clear is a cache hit and ends the
// lookup.
CookieMap CookieManager::getCookies(const QString &site) {
    ReadObserver observer;
    {
        std::lock_guard lock(m_configLock);
        observer = m_readObserver;
    }
    if (observer)
        observer(site);
    if (!isValidSiteKey(site))
        return {};
    {
        std::lock_guard lock(m_cacheLock);
        if (auto it = m_cookieCache.find(site); it != m_cookieCache.end())
            return it->second;
    }
    const QString path = sitePath(site, kValueSuffix);
    if (!QFileInfo::exists(path))
        return {};
    const auto bytes = readFile(path);
    if (!bytes)
        return {};
    const auto values = decodeValues(*bytes);
    if (!values)
        return {};
    // A save that raced with this read has already put the newer map in place; keep it.
    std::lock_guard lock(m_cacheLock);
    return m_cookieCache.try_emplace(site, *values).first->second;
}

// Follows the same cache-then-disk path as getCookies(), but does not notify the read observer.
QMap<QString, double> CookieManager::getPerCookieExpiry(const QString &site) {
    if (!isValidSiteKey(site))
        return {};
    {
        std::lock_guard lock(m_cacheLock);
        if (auto it = m_perCookieExpiryCache.find(site); it != m_perCookieExpiryCache.end())
            return it->second;
    }
    const auto bytes = readFile(sitePath(site, kPerCookieExpirySuffix));
    if (!bytes)
        return {};
    const auto expiries = decodePerCookieExpiries(*bytes);
    if (!expiries)
        return {};
    std::lock_guard lock(m_cacheLock);
    return m_perCookieExpiryCache.try_emplace(site, *expiries).first->second;
}

QList<StoredCookieRecord> CookieManager::getDetailedCookies(const QString &site) {
    if (!isValidSiteKey(site))
        return {};
    {
        std::lock_guard lock(m_cacheLock);
        if (auto it = m_detailedCookieCache.find(site); it != m_detailedCookieCache.end())
            return it->second;
    }
    const auto bytes = readFile(sitePath(site, kDetailSuffix));
    if (!bytes)
        return {};
    const auto records = decodeRecords(*bytes);
    if (!records)
        return {};
    std::lock_guard lock(m_cacheLock);
    return m_detailedCookieCache.try_emplace(site, *records).first->second;
}

// A cached entry may itself hold no value. That means the site is known to have no expiry, and the
// disk is not consulted again.
std::optional<double> CookieManager::getExpirySeconds(const QString &site) {
    if (!isValidSiteKey(site))
        return std::nullopt;
    {
        std::lock_guard lock(m_cacheLock);
        if (auto it = m_expiryCache.find(site); it != m_expiryCache.end())
            return it->second.secondsSince1970;
    }
    const auto bytes = readFile(sitePath(site, kExpirySuffix));
    if (!bytes)
        return std::nullopt;
    const auto seconds = decodeExpiry(*bytes);
    if (!seconds)
        return std::nullopt;
    std::lock_guard lock(m_cacheLock);
    return m_expiryCache.try_emplace(site, ExpiryEntry{seconds}).first->second.secondsSince1970;
}

std::optional<QDateTime> CookieManager::getExpiry(const QString &site) {
    const auto seconds = getExpirySeconds(site);
    if (!seconds)
        return std::nullopt;
    // Rounding undoes the small error of storing milliseconds divided by 1000; plain truncation
    // could land one millisecond early.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(*seconds * 1000.0)), Qt::UTC);
}

// The caller must hold the site's write lock, otherwise two saves could update cache and file in
// opposite orders. The cache changes first, so after a failed write this process goes on with the
// new values while the disk keeps the old ones. The cache lock is released before the slow file
// access.
std::expected<void, QString> CookieManager::writeValues(const CookieMap &cookies, const QString &site) {
    {
        std::lock_guard lock(m_cacheLock);
        m_cookieCache[site] = cookies;
    }
    QJsonObject object;
    for (auto it = cookies.begin(); it != cookies.end(); ++it)
        object.insert(it.key(), it.value());
    return writeFileAtomically(sitePath(site, kValueSuffix), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Needs the write lock like writeValues(). An empty map is written as "{}", which replaces the
// expiries of an earlier login.
std::expected<void, QString> CookieManager::savePerCookieExpiry(const QMap<QString, double> &expiries,
                                                                const QString &site) {
    {
        std::lock_guard lock(m_cacheLock);
        m_perCookieExpiryCache[site] = expiries;
    }
    QJsonObject object;
    for (auto it = expiries.begin(); it != expiries.end(); ++it)
        object.insert(it.key(), it.value());
    return writeFileAtomically(sitePath(site, kPerCookieExpirySuffix),
                               QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::expected<void, QString> CookieManager::saveDetailedCookies(QList<StoredCookieRecord> records,
                                                                const QString &site) {
    // Sorted before both the cache and the file are filled, so a reader gets the same order from
    // either.
    sortRecords(records);
    {
        std::lock_guard lock(m_cacheLock);
        m_detailedCookieCache[site] = records;
    }
    QJsonArray array;
    for (const StoredCookieRecord &record : records)
        array.append(toJson(record));
    return writeFileAtomically(sitePath(site, kDetailSuffix), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Having no expiry is represented by the absence of the file plus a cached empty entry, so
// getExpirySeconds() answers without a value in both cases.
std::expected<void, QString> CookieManager::saveExpiry(std::optional<double> secondsSince1970, const QString &site) {
    {
        std::lock_guard lock(m_cacheLock);
        m_expiryCache[site] = ExpiryEntry{secondsSince1970};
    }
    if (secondsSince1970)
        return writeFileAtomically(sitePath(site, kExpirySuffix), encodeExpiry(*secondsSince1970).toUtf8());
    removeFile(sitePath(site, kExpirySuffix));
    return {};
}

std::expected<void, QString> CookieManager::saveFromHTTPCookies(const QList<HTTPCookie> &cookies,
                                                                const QString &site) {
    if (!acceptKey(site, "save"))
        return std::unexpected(QStringLiteral("invalid site key \"%1\"").arg(printableKey(site)));
    const double now = nowSeconds();
    CookieMap values;
    std::map<QString, StoredCookieRecord> details;
    QMap<QString, double> expiries;
    std::optional<double> latestExpiry;
    for (const HTTPCookie &cookie : cookies) {
        // Keyed by name alone: when two domains send the same name, the later cookie's value wins
        // here, while `details` below keeps a record for each.
        values.insert(cookie.name, cookie.value);
        StoredCookieRecord record = recordFromCookie(cookie);
        // A cookie already past its time still has its value and record stored, but adds no
        // expiry. The session expiry is the latest one found: cookies ending at now+10 and now+50
        // give now+50, and session cookies alone leave it empty.
        if (record.expiresAt && *record.expiresAt > now) {
            expiries.insert(cookie.name, *record.expiresAt);
            latestExpiry = std::max(latestExpiry.value_or(*record.expiresAt), *record.expiresAt);
        }
        // The line breaks keep the three parts apart, so "a" followed by "bc" cannot equal "ab"
        // followed by "c". A repeated domain, path and name replaces the earlier record.
        details[cookie.domain + QLatin1Char('\n') + cookie.path + QLatin1Char('\n') + cookie.name] = std::move(record);
    }
    QList<StoredCookieRecord> records;
    records.reserve(static_cast<qsizetype>(details.size()));
    for (auto &entry : details)
        records.append(std::move(entry.second));

    // A login replaces everything the previous one left, the expiry records included: a login
    // made only of session cookies must not be judged by the expiries of an older one.
    const auto lock = writeLock(site);
    // `lock` is declared before the guard and thus destroyed after it, which keeps the mutex alive
    // until it has been released.
    std::lock_guard guard(*lock);
    // Every file is written even when one fails, so the others stay in step with the cache.
    std::expected<void, QString> outcome = writeValues(values, site);
    // All three saves run, from left to right, while the list is built, before the first pass of
    // the loop. The loop only picks the first error to report.
    for (auto written : {savePerCookieExpiry(expiries, site), saveDetailedCookies(std::move(records), site),
                         saveExpiry(latestExpiry, site)}) {
        if (outcome && !written)
            outcome = written;
    }
    return outcome;
}

// Replaces the name-to-value map only. Expiries and detailed records from an earlier login stay,
// and cookieHeader() still applies those records to cookies of the same name.
void CookieManager::saveCookies(const CookieMap &cookies, const QString &site) {
    if (!acceptKey(site, "save"))
        return;
    const auto lock = writeLock(site);
    std::lock_guard guard(*lock);
    (void)writeValues(cookies, site);
}

// Adds and overwrites cookies but never removes one. With {a, b} stored, merging {b, c} gives {a,
// b, c}; the outcome says that something changed and that one name is new. If only the value of b
// changes, the count is 0.
CookieManager::MergeOutcome CookieManager::mergeCookies(const CookieMap &cookies, const QString &site) {
    if (cookies.isEmpty() || !acceptKey(site, "merge"))
        return {};
    const auto lock = writeLock(site);
    std::lock_guard guard(*lock);
    // Read while holding the write lock, so no other save of this site can fall between reading
    // and writing and be lost. getCookies() does not take that lock itself.
    const CookieMap stored = getCookies(site);
    CookieMap merged = stored;
    for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
        merged.insert(it.key(), it.value());
    if (merged == stored)
        return {};
    (void)writeValues(merged, site);
    return {true, static_cast<int>(merged.size() - stored.size())};
}

// Judges by the policy's critical cookies when at least one of them has a recorded expiry, and by
// the session expiry otherwise.
bool CookieManager::isExpired(const QString &site) {
    const QMap<QString, double> perCookie = getPerCookieExpiry(site);
    const auto policy = sessionPolicy(site);
    if (policy && !policy->criticalCookieNames.isEmpty() && !perCookie.isEmpty()) {
        const double now = nowSeconds();
        bool anyCritical = false;
        for (const QString &name : policy->criticalCookieNames) {
            // A critical cookie without a recorded expiry, such as a session cookie, says nothing
            // either way and is skipped.
            const auto it = perCookie.constFind(name);
            if (it == perCookie.constEnd())
                continue;
            // One expired critical cookie is enough, however long the others last. If those with
            // an expiry are all still current, the session expiry is not consulted.
            if (it.value() < now)
                return true;
            anyCritical = true;
        }
        if (anyCritical)
            return false;
    }
    const auto expiry = getExpirySeconds(site);
    // With no expiry known, the session counts as not expired; this is the normal case for a login
    // made only of session cookies.
    if (!expiry)
        return false;
    return *expiry < nowSeconds();
}

// Without a policy, any stored cookies that have not expired count as a session. With one, the set
// of cookie names must also satisfy it; the values are not examined.
bool CookieManager::hasValidSession(const QString &site) {
    const CookieMap cookies = getCookies(site);
    if (cookies.isEmpty() || isExpired(site))
        return false;
    const auto policy = sessionPolicy(site);
    if (!policy)
        return true;
    const QStringList names = cookies.keys();
    return policy->hasAuthenticatedCookieNames(QSet<QString>(names.begin(), names.end()));
}

// Lists what is on disk, not what is cached, in no particular order. Leftover temporary files are
// dropped because hidden names are not valid keys.
QStringList CookieManager::allStoredSites() const {
    const QDir dir(m_cookieDir);
    QStringList sites;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
        if (!name.endsWith(QLatin1String(kValueSuffix)) || name.contains(QStringLiteral(".expiries."))
            || name.contains(QStringLiteral(".cookie-details.")))
            continue;
        // Five is the length of ".json": "youtube.json" gives "youtube".
        const QString site = name.chopped(5);
        if (isValidSiteKey(site))
            sites.append(site);
    }
    return sites;
}

void CookieManager::clearCookies(const QString &site) {
    if (!acceptKey(site, "clear"))
        return;
    const auto lock = writeLock(site);
    std::lock_guard guard(*lock);
    {
        // Known-empty entries rather than erased ones: a read that raced with the deletion
        // below cannot bring the old files back into the cache.
        std::lock_guard cacheGuard(m_cacheLock);
        m_cookieCache[site] = {};
        m_expiryCache[site] = ExpiryEntry{};
        m_perCookieExpiryCache[site] = {};
        m_detailedCookieCache[site] = {};
    }
    // Still under the write lock, so a save that starts meanwhile waits and does not have its new
    // files deleted.
    for (const char *suffix : {kValueSuffix, kExpirySuffix, kPerCookieExpirySuffix, kDetailSuffix})
        removeFile(sitePath(site, suffix));
}

// `host` must be in lower case, as cookieHeader() passes it, because the comparison without a
// policy is case-sensitive. The key "example.com" accepts "api.example.com" but not
// "myexample.com"; a key without a dot, such as "youtube", needs a policy to match the real site.
bool CookieManager::shouldAttachCookies(const QString &site, const QString &host) const {
    if (host.isEmpty())
        return false;
    if (const auto policy = sessionPolicy(site))
        return SiteSessionPolicy::matchesHost(host, policy->requestDomains);
    // Without a policy only the key's own host and its subdomains qualify; a look-alike host
    // that merely contains the key must never receive the site's login cookies.
    return host == site || host.endsWith(QLatin1Char('.') + site);
}

// Filters in two stages: the site rule decides whether the host may get cookies at all, then the
// stored records decide for each cookie. Expiry plays no part here; isExpired() and
// hasValidSession() judge that.
std::optional<QString> CookieManager::cookieHeader(const QString &site, const QUrl &requestURL) {
    if (!isValidSiteKey(site))
        return std::nullopt;
    const QString host = requestURL.host().toLower();
    if (!shouldAttachCookies(site, host))
        return std::nullopt;
    const CookieMap values = getCookies(site);
    if (values.isEmpty())
        return std::nullopt;
    const QList<StoredCookieRecord> records = getDetailedCookies(site);
    const bool secureRequest = requestURL.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
    QString requestPath = requestURL.path(QUrl::FullyEncoded);
    if (requestPath.isEmpty())
        requestPath = QStringLiteral("/");

    QStringList pairs;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.key().isEmpty() || unsafeInHeader(it.key()) || unsafeInHeader(it.value()))
            continue;
        // A cookie with records needs at least one that fits the request; one without any, for
        // example added by mergeCookies(), is sent on the strength of the site rule alone.
        bool hasRecord = false;
        bool matched = false;
        for (const StoredCookieRecord &record : records) {
            if (record.name != it.key())
                continue;
            hasRecord = true;
            // A secure record never matches a plain http request. A failed record only moves the
            // search on, because another one of the same name may cover this host and path.
            if ((record.isSecure && !secureRequest) || !recordDomainMatches(host, record.domain)
                || !recordPathMatches(requestPath, record.path))
                continue;
            matched = true;
            break;
        }
        if (hasRecord && !matched)
            continue;
        pairs.append(it.key() + QLatin1Char('=') + it.value());
    }
    if (pairs.isEmpty())
        return std::nullopt;
    return pairs.join(QStringLiteral("; "));
}

// Works in two passes: stored records whose name is in `cookies` keep their domain, path and
// flags, then each remaining cookie gets a plain record. Records missing from the map are left
// out, and one name may yield several records.
QList<StoredCookieRecord> CookieManager::exportableCookieRecords(const QString &site, const CookieMap &cookies) {
    QList<StoredCookieRecord> records;
    QSet<QString> carried;
    for (StoredCookieRecord record : getDetailedCookies(site)) {
        const auto it = cookies.constFind(record.name);
        if (it == cookies.constEnd())
            continue;
        // The map holds the current value; the record may be older.
        record.value = it.value();
        carried.insert(record.name);
        records.append(std::move(record));
    }

    // By default the key "youtube" gives ".youtube.com"; a non-empty export domain in the policy
    // takes its place.
    QString exportDomain = QLatin1Char('.') + site + QStringLiteral(".com");
    if (const auto policy = sessionPolicy(site); policy && policy->cookieExportDomain
                                                 && !policy->cookieExportDomain->isEmpty())
        exportDomain = *policy->cookieExportDomain;
    std::optional<QMap<QString, double>> perCookie;
    for (auto it = cookies.begin(); it != cookies.end(); ++it) {
        if (carried.contains(it.key()))
            continue;
        // Loaded at most once, and only if some cookie has no detailed record.
        if (!perCookie)
            perCookie = getPerCookieExpiry(site);
        StoredCookieRecord plain;
        plain.name = it.key();
        plain.value = it.value();
        plain.domain = exportDomain;
        plain.path = QStringLiteral("/");
        if (const auto expiry = perCookie->constFind(it.key()); expiry != perCookie->constEnd())
            plain.expiresAt = expiry.value();
        records.append(std::move(plain));
    }
    sortRecords(records);
    return records;
}

// Logs only whether each known name is present and the total count, never a cookie value.
void CookieManager::logCookieExportDiagnostics(const CookieMap &cookies, const QString &site) const {
    if (site != QStringLiteral("youtube"))
        return;
    QStringList fields;
    for (const char *name : kYouTubeLoginCookieNames) {
        fields.append(QStringLiteral("%1=%2").arg(QLatin1String(name),
                                                  cookies.contains(QLatin1String(name)) ? QStringLiteral("yes")
                                                                                        : QStringLiteral("no")));
    }
    platform::logLine(QStringLiteral("[Tarvio] YouTube cookie 字段检查: %1 total=%2")
                          .arg(fields.join(QLatin1Char(' ')))
                          .arg(cookies.size()));
}

// Each call creates a new file and returns its path; the file stays in place after the call. An
// empty map is reported as having no cookies even when the key is invalid too, because that check
// comes first.
std::expected<QString, CookieExportError> CookieManager::writeNetscapeCookiesFile(const CookieMap &cookies,
                                                                                const QString &site) {
    if (cookies.isEmpty())
        return std::unexpected(CookieExportError{CookieExportError::Kind::noCookies, {}});
    if (!acceptKey(site, "export"))
        return std::unexpected(CookieExportError{CookieExportError::Kind::invalidSiteKey, {}});
    logCookieExportDiagnostics(cookies, site);
    if (auto made = ensurePrivateDir(m_exportDir); !made)
        return std::unexpected(CookieExportError{CookieExportError::Kind::fileSystem, made.error()});

    // The UUID gives every export its own name, so parallel exports for one site do not overwrite
    // each other.
    const QString path = m_exportDir + QLatin1Char('/') + site + QLatin1String(kExportMarker)
                         + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".txt");
    QStringList lines{QStringLiteral("# Netscape HTTP Cookie File"), QStringLiteral("# Tarvio cookie export")};
    for (const StoredCookieRecord &record : exportableCookieRecords(site, cookies)) {
        // The dot is added before the "#HttpOnly_" prefix, since the dot test must see the bare
        // domain: "example.com" becomes ".example.com" and then "#HttpOnly_.example.com". A record
        // without a domain gets ".invalid", a reserved name that belongs to no real host.
        QString domain = record.domain.isEmpty() ? QStringLiteral(".invalid") : record.domain;
        if (!domain.startsWith(QLatin1Char('.')))
            domain.prepend(QLatin1Char('.'));
        if (record.isHTTPOnly)
            domain.prepend(QStringLiteral("#HttpOnly_"));
        const QString cookiePath = record.path.isEmpty() ? QStringLiteral("/") : record.path;
        // One field with a line break would let a value forge further lines of the file.
        if (unsafeInNetscapeField(domain) || unsafeInNetscapeField(cookiePath) || unsafeInNetscapeField(record.name)
            || unsafeInNetscapeField(record.value))
            continue;
        // Seven tab-separated fields: domain, include subdomains, path, secure, expiry, name and
        // value. The second is fixed at TRUE, in keeping with the leading dot that every domain
        // has by now.
        lines.append(QStringList{domain, QStringLiteral("TRUE"), cookiePath,
                                 record.isSecure ? QStringLiteral("TRUE") : QStringLiteral("FALSE"),
                                 netscapeExpiresAt(record), record.name, record.value}
                         .join(QLatin1Char('\t')));
    }
    if (auto written = writeFileAtomically(path, lines.join(QLatin1Char('\n')).toUtf8()); !written)
        return std::unexpected(CookieExportError{CookieExportError::Kind::fileSystem, written.error()});
    return path;
}

// Deletes by name without checking whether an export is still in use, so it has to run before this
// process writes its first one.
void CookieManager::removeStaleExportedCookieFiles() {
    const QDir dir(m_exportDir);
    // Stops here when nothing was ever exported, because the next call would otherwise create the
    // folder.
    if (!dir.exists())
        return;
    (void)ensurePrivateDir(m_exportDir);
    int removed = 0;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
        // Finished exports end in ".txt"; hidden ones are exports a crash left unfinished.
        if (!name.contains(QLatin1String(kExportMarker))
            || !(name.endsWith(QStringLiteral(".txt")) || name.startsWith(QLatin1Char('.'))))
            continue;
        // Only successful deletions count, so a file that cannot be removed is skipped and the log
        // gives the real number.
        if (QFile::remove(dir.filePath(name)))
            ++removed;
    }
    if (removed > 0)
        platform::logLine(QStringLiteral("[Tarvio] 已删除上次运行遗留的导出 Cookie 文件 %1 个").arg(removed));
}

} // namespace tarvio
