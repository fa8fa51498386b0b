/*
 * Runs ffprobe on a media file, reads its JSON output into a MediaProbe, and hashes files for
 * comparison.
 */
#include "support/media_probe.h"

#include "platform/child_process.h"
#include "platform/crypto.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace tarvio::test {

MediaProbe probe(const QString &path) {
    platform::ChildProcess ffprobe(QStringLiteral("ffprobe"),
                                   {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                    QStringLiteral("format=duration,format_name:stream=codec_type,duration"),
                                    QStringLiteral("-of"), QStringLiteral("json"), path});
    MediaProbe result;
    // A failed start, a run over 60 seconds or a failing exit status gives the untouched result:
    // zero duration and empty lists.
    if (!ffprobe.start() || !ffprobe.waitForExit(std::chrono::seconds(60)) || !ffprobe.exitStatus().succeeded())
        return result;
    const QJsonObject json = QJsonDocument::fromJson(ffprobe.stdoutData()).object();
    const QJsonObject format = json.value(QLatin1String("format")).toObject();
    // ffprobe writes durations as JSON strings, hence the detour through toString(); a missing one
    // becomes 0.
    result.duration = format.value(QLatin1String("duration")).toString().toDouble();
    result.formatName = format.value(QLatin1String("format_name")).toString();
    for (const QJsonValue &value : json.value(QLatin1String("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString kind = stream.value(QLatin1String("codec_type")).toString();
        result.streams.append(kind);
        bool stated = false;
        const double duration = stream.value(QLatin1String("duration")).toString().toDouble(&stated);
        // The first stated duration of a kind wins: audio streams of 10.0 and 12.5 seconds leave
        // 10.0. A stream without a readable duration does not take the place of a later one.
        if (stated && !result.streamDurations.contains(kind))
            result.streamDurations.insert(kind, duration);
    }
    // Sorted so that a comparison does not depend on stream order: video, audio becomes audio,
    // video.
    result.streams.sort();
    return result;
}

QString sha256Of(const QString &path) { return platform::sha256File(path).value_or(QString()); }

} // namespace tarvio::test
