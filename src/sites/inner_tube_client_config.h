#pragma once

#include <QHash>
#include <QString>

namespace tarvio::InnerTubeClientConfig {

// Player-client id to the short code shown after a format's label (" [WEB]"); 13 entries,
// built once.
[[nodiscard]] const QHash<QString, QString> &clientCodeMap();
// The code of `clientId`, or the id itself when the map has none.
[[nodiscard]] QString clientCode(const QString &clientId);

} // namespace tarvio::InnerTubeClientConfig
