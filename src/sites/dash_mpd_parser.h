#pragma once

#include "sites/dash_fragment.h"
#include "sites/dash_fragment_layout.h"
#include "sites/manifest_error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>

// Turns a DASH manifest (MPD), static or live, into a flat list of downloadable
// representations, each with its fragments in play order. Stateless; every call builds its own
// document, so it may run on any thread. The fragment download engine fetches the manifest
// itself (again and again for a live stream) and hands the bytes here.
//
// The manifest is remote input. Bytes that are no XML document, a document without a root
// element, or one that would expand beyond the budget of the whole manifest, give a
// ManifestError. Everything else that is wrong inside the document (missing or unreadable
// attributes, unknown content types, numbers out of range) never fails the parse: defaults stay
// in place, or the representation concerned is left out with a log line.
namespace tarvio::DashMPDParser {

using DashFragment = tarvio::DashFragment;

// One representation of the manifest. Not stored.
struct DashFormat {
    // The Representation's "id"; empty when absent.
    QString formatId;
    // The Representation's "mimeType", else the AdaptationSet's, else empty.
    QString mimeType;
    // File extension derived from `mimeType` ("mp4", "webm", "3gp", "ts"); "mp4" when unknown.
    QString container;
    // The Representation's "codecs", else the AdaptationSet's, else empty.
    QString codec;
    bool hasVideo = false;
    bool hasAudio = false;
    // Video only.
    std::optional<int> width;
    std::optional<int> height;
    std::optional<double> fps;
    // "bandwidth", bits per second; 0 when absent.
    int bitrate = 0;
    // "audioSamplingRate" in hertz; audio only.
    std::optional<int> sampleRate;
    // Total bytes, when the manifest states them.
    std::optional<qint64> filesize;
    // The AdaptationSet's "lang".
    std::optional<QString> language;
    // The first non-empty BaseURL of the representation, else its set, period or root (levels
    // are not joined); absolute when it could be resolved against the manifest's folder.
    std::optional<QString> baseUrl;
    // What the fragments' `path`s are resolved against: `baseUrl`, or the manifest's folder when
    // no level has a BaseURL. Absent when the representation has no fragments to resolve.
    std::optional<QString> fragmentBaseUrl;
    // In play order, the initialization fragment first. Segment-list entries come as `url`
    // (resolved against `fragmentBaseUrl` when relative), template fragments as `path`. Empty
    // for a single-file representation.
    QList<DashFragment> fragments;
    // The AdaptationSet or the Representation has a ContentProtection child.
    bool hasDrm = false;
    friend bool operator==(const DashFormat &, const DashFormat &) = default;
};

// The whole manifest expands into no more fragments than this (representations that share one
// long timeline each count it again), and the parse gives up after 30 seconds: either fails it.
inline constexpr qint64 kMaxFragmentsPerManifest = 1'000'000;
inline constexpr std::chrono::milliseconds kMaxParseTime{30'000};

// What one parse may spend: fragments of the whole manifest, and time, checked wherever the
// parse loops. A representation left out for being over kMaxFragmentsPerRepresentation counts
// as the fragments it would have made (the cap and one more), however early that showed; one
// left out for another reason counts the timeline entries walked before it showed. So many
// representations that share one unusable timeline exhaust the fragments long before the time.
// The defaults are the production values.
struct ParseLimits {
    qint64 fragmentsPerManifest = kMaxFragmentsPerManifest;
    std::chrono::milliseconds time = kMaxParseTime;
};

// The representations of the manifest in document order (period, adaptation set,
// representation). `mpdUrl` is where the manifest was fetched from; relative BaseURLs and
// fragment paths are resolved against its folder. Representations of a content type other than
// video or audio are skipped.
// A live manifest (type "dynamic") gives the segments it makes available at `now`: a timeline
// as listed (a repeat count of -1 runs up to the live edge), a numbered template without a
// timeline the segments complete at the live edge and not older than timeShiftBufferDepth
// (60 seconds when absent), counted from availabilityStartTime and the period's start (no
// segments without availabilityStartTime).
// Fails with ManifestError::Kind::invalidFormat, and the cause, when the bytes are not
// well-formed XML (notXml), have no root element (noRootElement), or expand beyond the fragments
// (tooManyFragments), the fragment text (tooMuchFragmentText) or the time (tooSlowToRead) of
// `limits`. Every representation is laid out and paid for before any fragment is made, so a
// manifest over its fragments or text is refused at the cost of counting them, not of making
// them.
[[nodiscard]] std::expected<QList<DashFormat>, ManifestError>
parse(const QByteArray &mpdData, const QString &mpdUrl, const QDateTime &now = QDateTime::currentDateTimeUtc(),
      const ParseLimits &limits = {});

// What the root element of a manifest says about updates: whether it is live (type "dynamic"),
// how often it asks to be fetched again (minimumUpdatePeriod) and how far back its window
// reaches (timeShiftBufferDepth), in seconds. Reads no further than the root element.
struct ManifestTiming {
    bool dynamic = false;
    std::optional<double> minimumUpdatePeriod;
    std::optional<double> timeShiftBufferDepth;
    friend bool operator==(const ManifestTiming &, const ManifestTiming &) = default;
};
// Nothing when the bytes do not start with an element.
std::optional<ManifestTiming> manifestTiming(const QByteArray &mpdData);

// An ISO 8601 duration of hours, minutes and seconds ("PT1H2M3.5S") in seconds. Days and larger
// units are not understood. Absent for absent or unreadable text and for totals that are zero,
// negative or not finite.
std::optional<double> parseISO8601Duration(const std::optional<QString> &text);

// A frame rate written as a number ("25", "29.97") or a fraction ("30000/1001"). Absent for
// absent or unreadable text, a zero or negative denominator, and results that are not finite
// and greater than 0.
std::optional<double> parseFrameRate(const std::optional<QString> &text);

} // namespace tarvio::DashMPDParser
