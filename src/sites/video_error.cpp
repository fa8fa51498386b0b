#include "sites/video_error.h"

#include "storage/localization.h"

namespace tarvio {

VideoError::VideoError(const VideoError &other) = default;
VideoError::VideoError(VideoError &&other) noexcept = default;
VideoError &VideoError::operator=(const VideoError &other) = default;
VideoError &VideoError::operator=(VideoError &&other) noexcept = default;
VideoError::~VideoError() = default;

QString VideoError::description() const {
    switch (kind) {
    case Kind::parse:
        return L(QStringLiteral("error.parse")) + QStringLiteral(": ") + message;
    case Kind::download:
        return L(QStringLiteral("error.download")) + QStringLiteral(": ") + message;
    case Kind::network:
        return L(QStringLiteral("error.network")) + QStringLiteral(": ") + message;
    case Kind::cancelled:
        return L(QStringLiteral("add.cancel"));
    }
    return message;
}

} // namespace tarvio
