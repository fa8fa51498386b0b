/*
 * Builds the localised line shown for a failure, and defines the copy, move and destroy members
 * that the header only declares.
 */
#include "extractor/video_error.h"

#include "storage/localization.h"

namespace tarvio {

VideoError::VideoError(const VideoError &other) = default;
VideoError::VideoError(VideoError &&other) noexcept = default;
VideoError &VideoError::operator=(const VideoError &other) = default;
VideoError &VideoError::operator=(VideoError &&other) noexcept = default;
VideoError::~VideoError() = default;

QString VideoError::description() const {
    // Each kind sets its key; without a default case, a compiler can warn when a new kind is
    // missing here.
    QString key;
    switch (kind) {
    case Kind::parse:
        key = QStringLiteral("error.parse");
        break;
    case Kind::download:
        key = QStringLiteral("error.download");
        break;
    case Kind::network:
        key = QStringLiteral("error.network");
        break;
    }
    return L(key) + QStringLiteral(": ") + message;
}

} // namespace tarvio
