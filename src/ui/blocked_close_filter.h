#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace tarvio::ui {

// Under X11 a window that a modal sheet blocks never hears its own close button: Qt drops the
// window manager's request. This filter notices that request for one window while a modal
// widget is up and calls `onCloseRequested` from the event loop in its place, so that the window
// can put its sheets away and close as the user asked. On other window systems it does nothing.
// Main thread only; it removes itself from the application when destroyed.
class BlockedCloseFilter final : public QAbstractNativeEventFilter {
public:
    BlockedCloseFilter(QWidget &window, std::function<void()> onCloseRequested);
    ~BlockedCloseFilter() override;
    BlockedCloseFilter(const BlockedCloseFilter &) = delete;
    BlockedCloseFilter &operator=(const BlockedCloseFilter &) = delete;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    QPointer<QWidget> m_window;
    std::function<void()> m_onCloseRequested;
    std::uint32_t m_protocolsAtom = 0;
    std::uint32_t m_deleteWindowAtom = 0;
};

} // namespace tarvio::ui
