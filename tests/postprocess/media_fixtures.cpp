/*
 * Generates small media files with ffmpeg when a test first asks for them, and reads files back
 * through ffprobe. A fixture name selects the ffmpeg arguments; the result is kept in one
 * temporary folder for the whole process, so later requests for that name only find the file.
 * Tests that change media work on copies, which keeps the shared files intact. The probe returns
 * ffprobe's JSON, and the small accessors after it pick out codecs, tags and the format name.
 */
#include "media_fixtures.h"

#include "platform/child_process.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <mutex>

namespace tarvio::test {
namespace {

// At 15 frames per second, 2 s make 30 frames, which keeps encoding quick.
const QString kVideoSource = QStringLiteral("testsrc=duration=2:size=160x120:rate=15");
const QString kAudioSource = QStringLiteral("sine=duration=2");

// The lists hold inputs and codecs but no container: ffmpeg picks that from the extension of the
// output path, which is the fixture name itself.
QStringList fixtureArguments(const QString &name) {
    const QStringList video{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), kVideoSource};
    const QStringList audio{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), kAudioSource};
    const QStringList h264{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p")};
    const QStringList vp8{QStringLiteral("-c:v"), QStringLiteral("libvpx"), QStringLiteral("-deadline"),
                          QStringLiteral("realtime")};
    const QStringList aac{QStringLiteral("-c:a"), QStringLiteral("aac")};
    // Both inputs have to come before the codec options. ffmpeg applies options to the next file
    // on the command line, so a -c:v placed before an -i would be taken for that input.
    const QStringList both = video + audio;
    if (name == QLatin1String("video.mp4"))
        return video + h264;
    if (name == QLatin1String("video.webm"))
        return video + vp8;
    if (name == QLatin1String("audio.m4a"))
        return audio + aac;
    if (name == QLatin1String("audio.webm"))
        return audio + QStringList{QStringLiteral("-c:a"), QStringLiteral("libopus")};
    if (name == QLatin1String("audio.wav"))
        return audio + QStringList{QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")};
    if (name == QLatin1String("av.mp4") || name == QLatin1String("av.mkv"))
        return both + h264 + aac;
    // One frame of a plain colour is enough for a still image, and the extension decides how it is
    // encoded.
    if (name == QLatin1String("cover.jpg") || name == QLatin1String("cover.png") ||
        name == QLatin1String("cover.webp"))
        return QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("color=c=orange:size=64x64"), QStringLiteral("-frames:v"),
                           QStringLiteral("1")};
    // At 10 frames per second, -g 5 allows at most 5 frames from one key frame to the next, which
    // is 0.5 s. The 6 s therefore hold 60 frames in at least 12 groups.
    if (name == QLatin1String("keyframes.mp4")) {
        // 6 s with a key frame every 0.5 s, so that stream-copy cuts land where they are asked.
        return QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc=duration=6:size=160x120:rate=10"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=duration=6")} +
               h264 + QStringList{QStringLiteral("-g"), QStringLiteral("5")} + aac;
    }
    if (name == QLatin1String("av.webm"))
        return both + vp8 + QStringList{QStringLiteral("-c:a"), QStringLiteral("libvorbis")};
    // An empty list marks an unknown name, which mediaFixture turns into a test failure.
    return {};
}

// The defaults stand for a program that did not start or did not end in time.
struct Captured {
    bool ok = false;
    QByteArray out;
};

Captured runToEnd(const QString &program, const QStringList &arguments) {
    platform::ChildProcess process(program, arguments);
    // Stdout carries the result, such as ffprobe's JSON, while stderr is kept apart for the
    // failure message.
    process.setOutputToPipe(platform::ChildProcess::Channel::Stdout);
    process.setOutputToPipe(platform::ChildProcess::Channel::Stderr);
    if (!process.start())
        return {};
    if (!process.waitForExit(std::chrono::seconds(120))) {
        // The second wait has no limit: it returns once the killed child has ended, so the process
        // object is not destroyed around a running child.
        process.kill();
        (void)process.waitForExit();
        return {};
    }
    if (!process.exitStatus().succeeded())
        ADD_FAILURE() << program.toStdString() << " failed: " << process.stderrData().toStdString();
    return {process.exitStatus().succeeded(), process.stdoutData()};
}

} // namespace

QString mediaFixture(const QString &name) {
    // The statics are created on the first call, and the folder is deleted with its files when the
    // process exits. The lock is held while ffmpeg runs, so a second thread asking for the same
    // name waits for the finished file instead of finding a half-written one.
    static std::mutex mutex;
    static QTemporaryDir folder;
    std::lock_guard lock(mutex);
    const QString path = folder.filePath(name);
    if (QFile::exists(path))
        return path;
    const QStringList arguments = fixtureArguments(name);
    if (arguments.isEmpty()) {
        ADD_FAILURE() << "unknown media fixture " << name.toStdString();
        return path;
    }
    // With -v error, stderr holds just the errors, which keeps the failure message short.
    // -shortest ends the output with the shorter of two inputs.
    runToEnd(QStringLiteral("/usr/bin/ffmpeg"),
             QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments +
                 QStringList{QStringLiteral("-shortest"), path});
    return path;
}

QString copyMediaFixture(const QString &name, const QString &dir, const QString &fileName) {
    const QString target = QDir(dir).filePath(fileName);
    // QFile::copy does not overwrite, so an older file of that name has to go first.
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(mediaFixture(name), target)) << target.toStdString();
    return target;
}

QJsonObject probeMedia(const QString &path) {
    const Captured captured =
        runToEnd(QStringLiteral("/usr/bin/ffprobe"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                  QStringLiteral("-show_streams"), QStringLiteral("-show_chapters"), QStringLiteral("-of"),
                  QStringLiteral("json"), path});
    // After a failed run the object is empty. The accessors then give empty lists and texts, so a
    // test fails on a comparison instead of crashing.
    return captured.ok ? QJsonDocument::fromJson(captured.out).object() : QJsonObject();
}

QStringList streamCodecs(const QJsonObject &probe) {
    QStringList codecs;
    for (const QJsonValue &stream : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject object = stream.toObject();
        // A stream without one of the keys still adds an entry, so the list length matches the
        // number of streams.
        codecs << object.value(QStringLiteral("codec_type")).toString() + QLatin1Char(':') +
                      object.value(QStringLiteral("codec_name")).toString();
    }
    return codecs;
}

std::optional<QString> formatTag(const QJsonObject &probe, const QString &key) {
    const QJsonObject tags = probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("tags")).toObject();
    // Looking a key up in a QJsonObject is case-sensitive, so the keys are compared one by one.
    // Having no such tag gives nullopt, which differs from a tag with an empty value.
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (it.key().compare(key, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return std::nullopt;
}

QString formatName(const QJsonObject &probe) {
    return probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")).toString();
}

} // namespace tarvio::test
