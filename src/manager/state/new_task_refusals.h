#pragma once

#include <QObject>
#include <QString>

namespace tarvio {

// Where the window hears of a new task that never reached the list because the store refused
// it. The manager owns it and hands it to the part that stores new tasks, which reports here,
// and to the window, which words it for the user. Main thread only.
class NewTaskRefusals final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The store refused a new task; `detail` is the store's own message.
    void report(const QString &detail) { emit refused(detail); }

signals:
    void refused(const QString &detail);
};

} // namespace tarvio
