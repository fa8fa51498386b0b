#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvio {

// What loading site manifests did with each manifest file it took, in the order it took them
// (folder by folder, each in name order). Files without the manifest suffix are not taken and
// do not appear.
struct ManifestLoadReport {
    struct Entry {
        enum class Outcome {
            // Its site is registered now.
            loaded,
            // Not a valid manifest; `reason` says why.
            invalid,
            // Its site key was registered before (by an earlier source, or an earlier file).
            alreadyRegistered,
            // No handler could be made for it (no manifest handler factory, or it gave none).
            noHandler,
        };

        // The folder the file is in, as it was given.
        QString folder;
        QString fileName;
        Outcome outcome = Outcome::loaded;
        // The site key the file names; empty when it is invalid.
        QString siteKey;
        // The parser's reason for an invalid file; empty otherwise.
        QString reason;

        friend bool operator==(const Entry &, const Entry &) = default;
    };

    QList<Entry> entries;

    // The site keys of the loaded files, in order.
    [[nodiscard]] QStringList loaded() const {
        QStringList keys;
        for (const Entry &entry : entries) {
            if (entry.outcome == Entry::Outcome::loaded)
                keys.append(entry.siteKey);
        }
        return keys;
    }

    friend bool operator==(const ManifestLoadReport &, const ManifestLoadReport &) = default;
};

} // namespace tarvio
