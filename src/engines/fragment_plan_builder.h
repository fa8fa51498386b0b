#pragma once

#include "engines/fragment_plan.h"
#include "sites/dash_fragment.h"
#include "sites/manifest_error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <expected>
#include <optional>
#include <utility>

// Readers for the tags of an HLS media playlist, and the turning of a playlist or a DASH
// fragment list into the fragments of a plan. Stateless; safe on any thread.
//
// Playlists and manifests are remote input. Nothing here fails on a malformed tag: an unreadable
// value gives no range, no key or the defaults below. Numbers must be plain decimal digits that
// fit 64 bits (a sign, a fraction or an overflow makes a value unreadable), so no range ever has
// a negative start or an end beyond the 64-bit limit.
namespace tarvio::FragmentPlanBuilder {

using ByteRange = std::pair<qint64, qint64>;  // [start, end)

// More entries than this in one media playlist make it unusable: a hostile playlist must not
// exhaust memory. (The DASH manifest parser has the same limit per representation.)
inline constexpr qsizetype kMaxPlaylistEntries = 500'000;

// An attribute list ("METHOD=AES-128,URI=\"k,1\",IV=0x01") as upper-cased names to values.
// Quoted values keep commas and "="; an unclosed quote takes the rest of the text; a repeated
// name keeps its last value; text without "=" at the end is ignored.
[[nodiscard]] QMap<QString, QString> parseM3U8Attributes(const QString &text);

// `path` resolved against `base`: unchanged when it begins with "http://" or "https://", when
// the base is no URL or when resolution fails. The result may have any scheme (a playlist can
// name file: or data: URIs); fetching refuses everything but http(s).
[[nodiscard]] QString urljoin(const QString &base, const QString &path);

// Hexadecimal digits (no "0x") to bytes: an odd count gets a leading "0", pairs that are not
// hexadecimal are skipped, and a result shorter than 16 bytes is padded with zero bytes in
// front.
[[nodiscard]] QByteArray hexToData(const QString &hex);

// A whole "#EXT-X-KEY:" line. Always gives a record: `method` is the METHOD attribute ("NONE"
// when absent); only for exactly "AES-128" are the key URL (URI joined to `baseUrl`) and the IV
// (only after "0x"/"0X") filled in. `mediaSequence` is 0; the playlist reader sets it.
[[nodiscard]] std::optional<HLSDecryptInfo> parseKeyTag(const QString &line, const QString &baseUrl);

// A whole "#EXT-X-BYTERANGE:" line, "<length>[@<start>]", with the running offset used when no
// start is given. Nothing when the length is unreadable or 0, or the end would overflow.
[[nodiscard]] std::optional<ByteRange> parseByteRange(const QString &line, qint64 offset);

// A whole "#EXT-X-MAP:" line: the URI joined to `baseUrl` and the range of its BYTERANGE
// attribute (start 0 when it names none). Nothing without a URI, or with an empty one.
[[nodiscard]] std::optional<std::pair<QString, std::optional<ByteRange>>> parseMapTag(const QString &line,
                                                                                      const QString &baseUrl);

// The fragments of an HLS media playlist in playlist order: an initialisation section for every
// "#EXT-X-MAP:" and a segment for every URI line, indexes 0, 1, 2, ..., each with the pending
// byte range and, under an "AES-128" key, that key with the segment's media sequence number;
// segments carry that number as `sequence` too; every `fragmentCount` is the number of entries.
// Durations are not read.
// Fails, with the cause, for a text that does not begin with "#EXTM3U" (notM3u), for a master
// playlist (masterPlaylist: it lists variant streams, not media) and for more than
// kMaxPlaylistEntries entries (tooManyEntries).
[[nodiscard]] std::expected<QList<FragmentRef>, ManifestError> parseMediaPlaylist(const QString &text,
                                                                                  const QString &playlistUrl);

// What an HLS media playlist says of its course: whether more segments are to come (no
// "#EXT-X-ENDLIST" and no "#EXT-X-PLAYLIST-TYPE:VOD": a live or still growing stream), the longest
// a segment lasts ("#EXT-X-TARGETDURATION") and how long the segments it lists last together
// (their "#EXTINF" durations), in seconds. A duration that does not read as a finite number above
// 0 is absent (and counts as 0 in the sum; the sum is absent when none reads). Any text is read:
// one that is no media playlist says nothing but `live`.
struct PlaylistTiming {
    bool live = false;
    std::optional<double> targetDuration;
    std::optional<double> listedSeconds;
    friend bool operator==(const PlaylistTiming &, const PlaylistTiming &) = default;
};
[[nodiscard]] PlaylistTiming playlistTiming(const QString &text);

// How often a live playlist or manifest is fetched again: as often as it asks (`asked` seconds),
// but often enough that its window (`window` seconds back) cannot move past segments between two
// fetches; never more often than once a second nor less often than every 5 seconds, which is also
// the interval of one that asks for none.
[[nodiscard]] double liveRefreshSeconds(std::optional<double> asked, std::optional<double> window);

// The fragments of a DASH representation: each list entry's `url`, or its `path` resolved
// against `baseUrl`; an entry with neither (or a path without base) is skipped. Each keeps its
// position in the list as index (skipped positions stay unused), its duration, its time or
// number as `sequence`, and the list's length as `fragmentCount`.
[[nodiscard]] QList<FragmentRef> fragmentsFromDash(const QList<DashFragment> &fragments,
                                                   const std::optional<QString> &baseUrl);

} // namespace tarvio::FragmentPlanBuilder
