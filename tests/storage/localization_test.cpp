/*
 * Tests how a text key becomes interface text: the language setting or the system's first language
 * picks a table, English fills gaps, and the key itself is the last resort. The fixtures swap
 * process-wide state (settings store, language provider, cached tables), so they reset it around
 * each test. One group runs on small tables in a temporary folder, another on the tables shipped
 * with the build, and error codes are checked through the same lookup.
 */
#include "storage/localization.h"

#include "platform/settings_store.h"
#include "storage/app_resource_bundle.h"
#include "storage/scoped_env.h"
#include "storage/user_facing_error_message.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace tarvio {
namespace {

using platform::SettingsStore;

// Resets the process-wide pieces that the lookup uses, before and after each test.
class LocalizationTest : public ::testing::Test {
protected:
    // The settings store and the system languages are replaced before the caches are dropped, so
    // the first lookup of a test sees an empty setting and "en-US" whatever an earlier test left
    // behind.
    void SetUp() override {
        SettingsStore::setShared(platform::makeMemorySettingsStore());
        setSystemLanguages({QStringLiteral("en-US")});
        Localization::resetForTesting();
        AppResourceBundle::resetForTesting();
    }
    // Clears the provider and caches again because they are process-wide and would otherwise leak
    // into tests that don't use this fixture.
    void TearDown() override {
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
        AppResourceBundle::resetForTesting();
        SettingsStore::setShared(platform::makeMemorySettingsStore());
    }

    // The lambda holds its own copy of the list, since the provider is called long after this
    // parameter is gone.
    void setSystemLanguages(QStringList languages) {
        Localization::setPreferredLanguagesProviderForTesting([languages] { return languages; });
    }
    // No value removes the key, which differs from storing the text "system"; the cases below
    // cover both.
    void setLanguageSetting(const std::optional<QString> &value) {
        if (value)
            SettingsStore::shared()->setValue(QStringLiteral("interfaceLanguage"), *value);
        else
            SettingsStore::shared()->remove(QStringLiteral("interfaceLanguage"));
    }
};

// A resources folder of small hand-made tables.
class LocalizationTablesTest : public LocalizationTest {
protected:
    // The tables and the environment variable must be in place before the base SetUp resets the
    // caches, so that lookups after the reset find this folder.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        writeTable(QStringLiteral("en"), R"({"greeting": "Hello", "onlyEnglish": "English only", "empty": "E"})");
        writeTable(QStringLiteral("zh-Hans"), R"({"greeting": "你好", "empty": ""})");
        writeTable(QStringLiteral("pt-br"), R"({"greeting": "Olá"})");
        writeTable(QStringLiteral("xx"), R"({"greeting": "xx", "count": 3})");  // not all strings
        writeTable(QStringLiteral("yy"), R"(["greeting"])");
        m_env.set("TARVIO_RESOURCE_DIR", m_dir.path());
        LocalizationTest::SetUp();
    }

    // Can be called again for the same code: mkpath accepts an existing folder and WriteOnly
    // truncates the old table. A failed ASSERT leaves just this helper, not its caller, though the
    // test is still marked as failed.
    void writeTable(const QString &code, const char *json) {
        const QString folder = m_dir.filePath(code + QStringLiteral(".lproj"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/Localizable.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    QTemporaryDir m_dir;
    // Declared after the folder, so it is destroyed first, while the folder that the variable
    // names still exists.
    ScopedEnv m_env;
};

// Covers the whole fallback chain. With setting "fr" and system "zh-CN", there is no French table,
// so the Chinese one answers "你好"; with "zh-Hans" and the key "onlyEnglish", the Chinese table
// lacks the key and English answers. Tables that can't be read are treated like absent ones.
TEST_F(LocalizationTablesTest, LanguageChoiceAndFallbacks) {
    struct Case {
        std::optional<QString> setting;
        QStringList system;
        const char *key;
        QString expected;
    } const cases[] = {
        {std::nullopt, {"zh-TW", "en"}, "greeting", "你好"},
        {std::nullopt, {"zh-Hant-HK"}, "greeting", "你好"},
        {std::nullopt, {"en-GB"}, "greeting", "Hello"},
        {std::nullopt, {}, "greeting", "Hello"},
        {QStringLiteral("system"), {"de-DE", "zh-CN"}, "greeting", "Hello"},  // only the first counts
        {QStringLiteral("zh-Hans"), {"en-US"}, "greeting", "你好"},
        {QStringLiteral("zh-Hans"), {"en-US"}, "empty", ""},  // an empty text is a text
        {QStringLiteral("zh-Hans"), {"en-US"}, "onlyEnglish", "English only"},
        {QStringLiteral("system"), {"zh-CN"}, "onlyEnglish", "English only"},
        {QStringLiteral("en"), {"zh-CN"}, "greeting", "Hello"},
        {QStringLiteral("pt-BR"), {"en"}, "greeting", "Olá"},    // found under the lower-cased code
        {QStringLiteral("fr"), {"en"}, "greeting", "Hello"},     // no French table
        {QStringLiteral("fr"), {"zh-CN"}, "greeting", "你好"},   // ... the system's language answers
        {QStringLiteral("fr"), {"en"}, "no.such.key", "no.such.key"},
        {QStringLiteral("xx"), {"en"}, "greeting", "Hello"},     // unreadable: a non-string value
        {QStringLiteral("yy"), {"en"}, "greeting", "Hello"},     // unreadable: not an object
        // A code is a folder name, never a path (this one would lead back to the English table).
        {QStringLiteral("../%1/en").arg(QDir(m_dir.path()).dirName()), {"zh-CN"}, "greeting", "你好"},
    };
    // Caches are not reset between cases, so a changed setting or system language has to take
    // effect on the next lookup. In the last case the code would resolve to this folder's en.lproj
    // if it were used as a path; "你好" instead of "Hello" shows that it was refused.
    for (const Case &c : cases) {
        setLanguageSetting(c.setting);
        setSystemLanguages(c.system);
        EXPECT_EQ(L(QLatin1String(c.key)), c.expected)
            << c.setting.value_or(QStringLiteral("<absent>")).toStdString() << " "
            << c.system.join(QLatin1Char(',')).toStdString() << " " << c.key;
    }
}

TEST_F(LocalizationTablesTest, EachTableIsReadOnce) {
    setLanguageSetting(QStringLiteral("en"));
    EXPECT_EQ(L(QStringLiteral("greeting")), QStringLiteral("Hello"));
    EXPECT_EQ(Localization::tableReadsForTesting(), 1);
    setLanguageSetting(QStringLiteral("zh-Hans"));
    EXPECT_EQ(L(QStringLiteral("greeting")), QStringLiteral("你好"));
    // The count grows by one for the Chinese table; English was already cached by the first
    // lookup.
    EXPECT_EQ(Localization::tableReadsForTesting(), 2);
    for (int i = 0; i < 3; ++i) {
        setLanguageSetting(QStringLiteral("en"));
        EXPECT_EQ(L(QStringLiteral("greeting")), QStringLiteral("Hello"));
        setLanguageSetting(QStringLiteral("zh-Hans"));
        // This key is missing from the Chinese table, so the lookup goes through both tables, and
        // neither may be read again.
        EXPECT_EQ(L(QStringLiteral("onlyEnglish")), QStringLiteral("English only"));
    }
    EXPECT_EQ(Localization::tableReadsForTesting(), 2);

    // A file changed on disk is not picked up: the table stays cached for the process.
    writeTable(QStringLiteral("zh-Hans"), R"({"greeting": "changed"})");
    // The setting is still "zh-Hans" from the last round of the loop, so this asks for the table
    // just overwritten on disk.
    EXPECT_EQ(L(QStringLiteral("greeting")), QStringLiteral("你好"));

    // Many threads at once all see the same table.
    std::vector<std::thread> threads;
    // Atomic because four threads may count mismatches at once. It is captured by reference, so
    // the threads must be joined before it is read or leaves scope.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (L(QStringLiteral("greeting")) != QStringLiteral("你好"))
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Localization::tableReadsForTesting(), 2);
}

// Every code has its text in the string tables; `none` is the caller's own; a file's error
// number is told by what it means.
TEST(UserFacingErrorMessage, CodesAndFileErrors) {
    const struct {
        UserFacingErrorCode code;
        std::optional<QString> key;
    } codes[] = {
        {UserFacingErrorCode::none, std::nullopt},
        {UserFacingErrorCode::loginRequired, "error.user.loginRequired"},
        {UserFacingErrorCode::rateLimited, "error.user.rateLimited"},
        {UserFacingErrorCode::accessDenied, "error.user.accessDenied"},
        {UserFacingErrorCode::network, "error.user.network"},
        {UserFacingErrorCode::unsupported, "error.user.unsupported"},
        {UserFacingErrorCode::postprocess, "error.user.postprocess"},
        {UserFacingErrorCode::fileIO, "error.user.fileIO"},
    };
    for (const auto &c : codes) {
        EXPECT_EQ(UserFacingErrorMessage::key(c.code), c.key) << int(c.code);
        // Both sides go through L, so the check holds in whichever language is active; for `none`
        // the expected text is that of the key passed in by the caller.
        EXPECT_EQ(UserFacingErrorMessage::text(c.code, QStringLiteral("error.user.downloadGeneric")),
                  L(c.key.value_or(QStringLiteral("error.user.downloadGeneric"))));
    }
    // EACCES and EPERM part ways here: the first is accessDenied, the second fileIO. Zero, meaning
    // no error number, also ends as fileIO.
    const struct {
        int error;
        UserFacingErrorCode code;
    } files[] = {
        {EACCES, UserFacingErrorCode::accessDenied}, {ENOENT, UserFacingErrorCode::fileIO},
        {ENOSPC, UserFacingErrorCode::fileIO},       {EROFS, UserFacingErrorCode::fileIO},
        {EPERM, UserFacingErrorCode::fileIO},        {ETIMEDOUT, UserFacingErrorCode::network},
        {EHOSTDOWN, UserFacingErrorCode::network},   {0, UserFacingErrorCode::fileIO},
    };
    for (const auto &c : files)
        EXPECT_EQ(UserFacingErrorMessage::fileErrorCode(c.error), c.code) << c.error;
}

TEST_F(LocalizationTest, ShippedTablesHoldEveryKeyInBothLanguages) {
    // The build's own resources folder (beside the test executable).
    const QString folder = AppResourceBundle::resourcesFolder();
    // Uses EXPECT because ASSERT can't return from a lambda that yields a value. A file that fails
    // to open gives an empty object, which then fails the required keys below.
    auto load = [&](const QString &code) {
        QFile file(folder + QLatin1Char('/') + code + QStringLiteral(".lproj/Localizable.json"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    };
    const QJsonObject en = load(QStringLiteral("en"));
    const QJsonObject zh = load(QStringLiteral("zh-Hans"));
    // QJsonObject returns its keys sorted, so the order of entries in the two files doesn't
    // matter.
    EXPECT_EQ(en.keys(), zh.keys());
    for (const QJsonObject &table : {en, zh}) {
        // toString gives an empty string for a value that isn't a string, so this catches wrong
        // types as well as blank texts.
        for (auto it = table.begin(); it != table.end(); ++it)
            EXPECT_FALSE(it.value().toString().isEmpty()) << it.key().toStdString();
    }
    const char *required[] = {
        "error.user.loginRequired", "error.user.rateLimited", "error.user.accessDenied", "error.user.network",
        "error.user.unsupported", "error.user.postprocess", "error.user.fileIO", "error.user.parseGeneric",
        "error.user.downloadGeneric", "about.versionFormat", "proxy.errorServer", "proxy.errorPort", "error.parse",
        "error.download", "error.network", "error.unsupportedSite", "error.directHTTPNotDownloadable",
        "status.merging", "notification.complete",
    };
    // Checking English is enough, as the key sets were compared above.
    for (const char *key : required)
        EXPECT_TRUE(en.contains(QLatin1String(key))) << key;

    // Through the whole path: a code gives its text in the interface's language.
    setLanguageSetting(QStringLiteral("zh-Hans"));
    EXPECT_EQ(UserFacingErrorMessage::text(UserFacingErrorCode::accessDenied, QStringLiteral("error.user.downloadGeneric")),
              zh.value(QStringLiteral("error.user.accessDenied")).toString());
    EXPECT_EQ(UserFacingErrorMessage::text(UserFacingErrorCode::none, QStringLiteral("error.user.parseGeneric")),
              zh.value(QStringLiteral("error.user.parseGeneric")).toString());
    // The text needs a placeholder such as %1; without one, arg would have nowhere to put "1.0".
    EXPECT_EQ(L(QStringLiteral("about.versionFormat")).arg(QStringLiteral("1.0")).contains(QStringLiteral("1.0")), true);
}

} // namespace
} // namespace tarvio
