// tarvio-parse: parses one input (a page URL or a search shortcut such as "ytsearch:cats") the
// way the application does (site registry, parse policy, parse coordinator, extractor bridge)
// and prints what came out:
//   - one media item: its parsed-info JSON export on standard output;
//   - a collection: a JSON summary of it, its entries (one a line) and the number of entries it
//     could not keep, on standard output;
//   - a failure or a cancellation (Ctrl-C): the error text on standard error, exit status 1.
// It uses the application's own services (makeApplicationServices): the user's settings file,
// keychain, task store, cookie store and cache folders, and the tools of the resources' Bin
// folder (then the search path).
// With --progress the parse steps go to standard error.
#include "app/application_services.h"
#include "extractor/site_handler_setup.h"
#include "manager/planners/parse_policy_builder.h"
#include "platform/dispatch.h"
#include "platform/signal_source.h"
#include "sites/parsed_info_export.h"
#include "sites/search_extractor.h"
#include "sites/site_parse_coordinator.h"
#include "sites/video_site_factory.h"
#include "storage/core_services.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

using namespace tarvio;

void writeTo(FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Writes a collection as one JSON object whose entries stand one per line, piece by piece: a
// collection may hold hundreds of thousands of entries, and the whole text at once would cost
// several times their memory.
void writeCollectionSummary(FILE *stream, const NormalizedCollectionDescriptor &collection) {
    QJsonObject head{
        {QStringLiteral("kind"), rawValue(collection.kind)},
        {QStringLiteral("siteKey"), collection.siteKey},
        {QStringLiteral("pageURL"), collection.pageURL},
        {QStringLiteral("allowsImport"), collection.allowsImport},
        {QStringLiteral("warnings"), QJsonArray::fromStringList(collection.warnings)},
        {QStringLiteral("notShownCount"), qint64(collection.notShownCount)},
    };
    if (collection.title)
        head.insert(QStringLiteral("title"), *collection.title);
    QByteArray text = QJsonDocument(head).toJson(QJsonDocument::Indented);
    // Reopened after its last member for the entries.
    text.truncate(text.lastIndexOf('}'));
    while (text.endsWith('\n') || text.endsWith(' '))
        text.chop(1);
    text += ",\n    \"entries\": [";
    constexpr qsizetype kFlushAt = 1 << 20;
    for (qsizetype i = 0; i < collection.entries.size(); ++i) {
        text += i == 0 ? "\n        " : ",\n        ";
        text += QJsonDocument(toJson(collection.entries[i])).toJson(QJsonDocument::Compact);
        if (text.size() >= kFlushAt) {
            std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
            text.clear();
        }
    }
    text += collection.entries.isEmpty() ? "]\n}\n" : "\n    ]\n}\n";
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
    std::fflush(stream);
}

// What the run prints, and its exit status.
int report(const SiteParseOutcome &outcome) {
    if (!outcome) {
        writeTo(stderr, description(outcome.error()));
        return 1;
    }
    if (const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome)) {
        const std::optional<QString> json = toFullJson(media->parsedVideoInfo);
        if (!json) {
            writeTo(stderr, QStringLiteral("the parsed page could not be written as JSON"));
            return 1;
        }
        writeTo(stdout, *json);
        return 0;
    }
    if (const NormalizedCollectionDescriptor *collection = collectionDescriptor(*outcome)) {
        writeCollectionSummary(stdout, *collection);
        return 0;
    }
    // The coordinator follows redirects itself; one that comes back is not resolvable.
    const NormalizedRedirectDescriptor *redirect = redirectDescriptor(*outcome);
    writeTo(stderr, QStringLiteral("unresolved redirect to %1").arg(redirect ? redirect->targetURL : QString()));
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Parses one page URL or search shortcut and prints the result."));
    parser.addHelpOption();
    const QCommandLineOption progressOption(QStringLiteral("progress"),
                                            QStringLiteral("Print the parse steps on standard error."));
    parser.addOption(progressOption);
    parser.addPositionalArgument(QStringLiteral("input"), QStringLiteral("A page URL or a search shortcut."));
    parser.process(app);
    const QStringList inputs = parser.positionalArguments();
    if (inputs.size() != 1) {
        writeTo(stderr, parser.helpText());
        return 2;
    }
    const QString input = inputs.first().trimmed();

    const CoreServices services = makeApplicationServices();
    installSiteHandlers(services);

    // A search shortcut becomes its site's first search page before routing, as in the
    // application; everything else is routed as it stands.
    QString url = input;
    if (const auto search = SearchExtractorRegistry::findExtractor(input)) {
        if (const auto searchURL = search->buildSearchURL(search->extractQuery(input), 1))
            url = *searchURL;
    }
    const std::optional<AnySiteExtractor> extractor = VideoSiteFactory::extractor(url);
    SiteParseRequestContext context;
    context.parsePolicy = buildParsePolicy(extractor ? extractor->siteKey : QString(), url, std::nullopt);
    context.cancellationToken = std::make_shared<ParseCancellationToken>();

    // Ctrl-C cancels the parse, which ends the extractor; the run then ends as cancelled.
    const auto cancel = [token = context.cancellationToken] { token->cancel(); };
    const platform::SignalSource interrupt(SIGINT, cancel);
    const platform::SignalSource terminate(SIGTERM, cancel);

    SiteParseProgress progress;
    if (parser.isSet(progressOption))
        progress = [](const QString &text) { writeTo(stderr, text); };

    // The completion may come on a pool thread, or at once for early failures; either way the
    // result is printed on the main thread once the event loop runs.
    const SiteParseCoordinator coordinator(services.cookieStore);
    coordinator.parse(url, context, 0, progress, [](SiteParseOutcome outcome) {
        platform::dispatchMain([outcome = std::move(outcome)] { QCoreApplication::exit(report(outcome)); });
    });
    return QCoreApplication::exec();
}
