// A collection of many entries, from the extractor's answer to the shown sheet: builds an answer
// of ENTRIES flat playlist entries (about 106 bytes each, so 500,000 make some 53 MB), reads it
// as the application does (the answer with its entries kept as text, the collection mapping with
// the site registry's routing, the plan), then makes the collection sheet of the plan and times it until it is shown
// and scrolled to its last entry and back. Prints
// "entries=<n> rows=<sheet rows> not_shown=<n> answer_mib=<size> map_seconds=<s>
//  shown_seconds=<s> rss_mib=<after> map_peak_mib=<peak until the plan> sheet_peak_mib=<peak from
//  the plan on>".
// Runs on the offscreen platform unless a platform is chosen.
// Usage: collection_sheet [ENTRIES]        (default 500000)
//        collection_sheet --answer FILE [ENTRIES]   writes the answer to FILE and exits
#include "bench_support.h"
#include "extractor/site_handler_setup.h"
#include "extractor/ytdlp_collection_mapping.h"
#include "sites/site_collection_plan.h"
#include "ui/sheets/collection_entry_model.h"
#include "ui/sheets/collection_preview_sheet.h"

#include <QApplication>
#include <QFile>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace tarvio;

namespace {

// Starts the peak resident size afresh from the current one.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// An 11-character id of entry `n`, as the site's ids look.
QByteArray videoId(int n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QByteArray id(11, 'A');
    quint64 value = quint64(n) * 2654435761u + 12345;
    for (int i = 0; i < 11; ++i) {
        id[i] = kAlphabet[value % 64];
        value = value / 64 + quint64(n) * 31 + quint64(i);
    }
    return id;
}

QByteArray answer(int entries) {
    QByteArray json;
    json.reserve(qsizetype(entries) * 110 + 256);
    json += R"({"_type":"playlist","id":"PLbench","title":"A very long playlist",)"
            R"("webpage_url":"https://www.youtube.com/playlist?list=PLbench","entries":[)";
    for (int n = 0; n < entries; ++n) {
        if (n > 0)
            json += ',';
        const QByteArray id = videoId(n);
        json += R"({"_type":"url","id":")" + id + R"(","url":"https://www.youtube.com/watch?v=)" + id +
                R"(","title":"Entry )" + QByteArray::number(n) + R"("})";
    }
    json += "]}";
    return json;
}

} // namespace

int main(int argc, char **argv) {
    bench::OffscreenArguments arguments(argc, argv);
    QApplication app(arguments.count(), arguments.values());
    QStringList rest = QCoreApplication::arguments().mid(1);
    QString answerFile;
    if (rest.size() >= 2 && rest.first() == QLatin1String("--answer")) {
        answerFile = rest.at(1);
        rest = rest.mid(2);
    }
    const int entries = rest.isEmpty() ? 500'000 : rest.first().toInt();
    if (entries <= 0)
        return 2;
    if (!answerFile.isEmpty()) {
        QFile out(answerFile);
        return out.open(QIODevice::WriteOnly) && out.write(answer(entries)) > 0 ? 0 : 1;
    }

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    CoreServices services = bench::temporaryServices(dir);
    const YTDLPBridgeEnvironment bridge = installSiteHandlers(services);

    std::optional<SiteCollectionPlan> plan;
    double answerMiB = 0;
    const auto mapStart = std::chrono::steady_clock::now();
    {
        // As a parse does: the answer goes once its collection is read, and the plan is made of
        // that.
        std::optional<NormalizedCollectionDescriptor> descriptor;
        {
            QByteArray bytes = answer(entries);
            answerMiB = double(bytes.size()) / (1 << 20);
            const auto info = YTDLPJSONBridge::YTDLPAnswer::read(std::move(bytes));
            if (!info)
                return 1;
            descriptor = YTDLPJSONBridge::buildCollectionDescriptor(
                SiteCollectionKind::playlist, QStringLiteral("youtube"),
                QStringLiteral("https://www.youtube.com/playlist?list=PLbench"), std::nullopt, *info, std::nullopt,
                bridge.siteKeyResolver);
        }
        plan = SiteCollectionPlanBuilder::build(*descriptor);
    }
    const double mapSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mapStart).count();

    const double mappingPeak = bench::statusMiB("VmHWM");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto sheet = std::make_unique<ui::CollectionPreviewSheet>(*plan);
    sheet->show();
    QCoreApplication::processEvents();
    QScrollBar *scroll = sheet->entryList()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    QCoreApplication::processEvents();
    scroll->setValue(0);
    QCoreApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int rows = sheet->entryModel()->rowCount();
    std::printf("entries=%d rows=%d not_shown=%lld answer_mib=%.1f map_seconds=%.3f shown_seconds=%.3f rss_mib=%.1f "
                "map_peak_mib=%.1f sheet_peak_mib=%.1f\n",
                entries, rows, static_cast<long long>(plan->notShownCount), answerMiB, mapSeconds, seconds,
                bench::statusMiB("VmRSS"), mappingPeak, bench::statusMiB("VmHWM"));
    return rows == std::min<qsizetype>(entries, kMaxCollectionEntries) ? 0 : 1;
}
