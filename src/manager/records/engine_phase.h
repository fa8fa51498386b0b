#pragma once

#include "manager/records/fragment_download_info.h"
#include "storage/download_request_profile.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tarvio {

// One phase of a task (its only stream, its video or its audio) as it goes to an engine: what
// the task stores and the user's settings at the moment the phase starts.
struct EnginePhase {
    qint64 taskId = 0;
    // A magnet or ".torrent" task: aria2 serves it whatever its URL looks like.
    bool torrent = false;
    QString downloadUrl;
    QString outputPath;
    // The container the phase's file is written in, as a file extension, when the output path's
    // own extension does not say it (a working file); the recorder writes it.
    QString container;
    // 0 or less: unknown.
    qint64 downloadSize = 0;
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    // Where the stream's fragments come from (HLS or DASH); nothing for a progressive stream.
    std::optional<FragmentDownloadInfo> fragmentInfo;
    // The connections the user allows for one download.
    int connections = 1;
    // Bytes per second, 0 or less for none.
    qint64 speedLimit = 0;
    // The user wants plain downloads to go through aria2, and aria2c was found.
    bool aria2Wanted = false;
    bool aria2Available = false;
    // The user's proxy is one aria2 cannot use (SOCKS): a plain download goes to the built-in
    // engine, through the proxy, rather than to aria2 around it.
    bool proxyBarsAria2 = false;
    // Where aria2 lays out the files of a torrent.
    QString downloadFolder;
    // The stored progress record of an earlier run of a plain download (the task's
    // progress_json), resumed from when it still fits.
    std::optional<QString> progressJson;

    // The audio stream of a task whose video and audio come apart, given with its video phase:
    // should the stream turn out live, both are recorded at the same time (a live stream's audio
    // cannot be had after its video).
    struct Companion {
        QString outputPath;
        std::optional<DownloadRequestProfile> requestProfile;
        std::optional<FragmentDownloadInfo> fragmentInfo;
    };
    std::optional<Companion> audio;
};

} // namespace tarvio
