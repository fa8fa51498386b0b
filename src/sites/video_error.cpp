#include "sites/video_error.h"

#include "storage/localization.h"

namespace tarvio {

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
