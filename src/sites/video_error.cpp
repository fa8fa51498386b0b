/*
 * Turns an error into one line for the user: its kind picks the localisation key, and the message
 * follows unchanged after a colon.
 */
#include "sites/video_error.h"

#include "storage/localization.h"

namespace tarvio {

QString VideoError::description() const {
    const char *key = "error.parse";
    switch (kind) {
    case Kind::parse:
        key = "error.parse";
        break;
    case Kind::download:
        key = "error.download";
        break;
    case Kind::network:
        key = "error.network";
        break;
    }
    return L(QLatin1String(key)) + QStringLiteral(": ") + message;
}

} // namespace tarvio
