/*
 * Translates player-client ids into short display codes through one constant table, with the id
 * itself as the fallback, so an id missing from the table still yields a label.
 */
#include "sites/inner_tube_client_config.h"

namespace tarvio::InnerTubeClientConfig {

// Several ids share the code "WEB", so a code cannot be turned back into its id. The static local
// is initialised once, even under concurrent first calls, and the returned reference stays valid
// until program exit.
const QHash<QString, QString> &clientCodeMap() {
    static const QHash<QString, QString> map{
        {QStringLiteral("web"), QStringLiteral("WEB")},
        {QStringLiteral("web_initial"), QStringLiteral("WEB")},
        {QStringLiteral("web_safari"), QStringLiteral("WEB")},
        {QStringLiteral("web_embedded"), QStringLiteral("WEB_EMBEDDED")},
        {QStringLiteral("web_creator"), QStringLiteral("WEB_CREATOR")},
        {QStringLiteral("web_music"), QStringLiteral("WEB_MUSIC")},
        {QStringLiteral("mweb"), QStringLiteral("MWEB")},
        {QStringLiteral("android"), QStringLiteral("ANDROID")},
        {QStringLiteral("android_vr"), QStringLiteral("ANDROID_VR")},
        {QStringLiteral("ios"), QStringLiteral("IOS")},
        {QStringLiteral("tv"), QStringLiteral("TV")},
        {QStringLiteral("tv_simply"), QStringLiteral("TV_SIMPLY")},
        {QStringLiteral("tv_downgraded"), QStringLiteral("TV_DOWNGRADED")},
    };
    return map;
}

QString clientCode(const QString &clientId) { return clientCodeMap().value(clientId, clientId); }

} // namespace tarvio::InnerTubeClientConfig
