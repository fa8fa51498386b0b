#pragma once

#include <QString>
#include <QStringList>

// The extractor bridge: a namespace of stateless operations around the external extractor
// (`tarvio_helper`). The member-reading rules live in extractor/extractor_value_rules.h.
namespace tarvio::YTDLPJSONBridge {

// The name a site is shown under in progress texts and log lines: "YouTube", "Bilibili", "抖音",
// "小红书" for the keys "youtube", "bilibili", "douyin", "xiaohongshu"; any other key as it is.
QString siteDisplayName(const QString &siteKey);

// The name of a browser whose cookie store the extractor can read ("edge" -> "Microsoft Edge",
// "chrome" -> "Google Chrome", "safari", "brave", "chromium", "firefox"); any other key as it is.
QString browserCookieDisplayName(const QString &browserKey);

// One word quoted for a POSIX shell: "''" for the empty word; a word made only of ASCII letters,
// digits and "-._/:=" unchanged; anything else in single quotes, with each single quote inside
// written as '\''.
QString shellEscapeCommandComponent(const QString &word);

// The command as one shell-quoted line for the log: the executable path and the arguments, each
// through shellEscapeCommandComponent, joined by single blanks. The user name and password of a
// "--proxy" value ("--proxy URL" or "--proxy=URL") are shown as "***"; only the logged text is
// masked, never the arguments the program gets.
QString renderInvocationCommand(const QString &executablePath, const QStringList &arguments);

} // namespace tarvio::YTDLPJSONBridge
