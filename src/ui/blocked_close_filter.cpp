/*
 * Watches the application's raw X11 events for the window manager's request to close one window
 * and passes it on, through the event loop, while a modal widget is up.
 */
#include "ui/blocked_close_filter.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <utility>

namespace tarvio::ui {
namespace {

// Returns 0 when the reply fails or, as the flag 1 asks for existing atoms only, when the atom
// does not exist. The constructor then leaves the filter uninstalled.
std::uint32_t internAtom(xcb_connection_t *connection, const char *name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return 0;
    const std::uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

BlockedCloseFilter::BlockedCloseFilter(QWidget &window, std::function<void()> onCloseRequested)
    : m_window(&window), m_onCloseRequested(std::move(onCloseRequested)) {
    const auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    m_protocolsAtom = internAtom(x11->connection(), "WM_PROTOCOLS");
    m_deleteWindowAtom = internAtom(x11->connection(), "WM_DELETE_WINDOW");
    if (m_protocolsAtom != 0 && m_deleteWindowAtom != 0)
        qApp->installNativeEventFilter(this);
}

BlockedCloseFilter::~BlockedCloseFilter() {
    if (qApp)
        qApp->removeNativeEventFilter(this);
}

bool BlockedCloseFilter::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t" || !m_window)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks an event sent by another client and is masked off: 161 (33 + 128) still
    // matches the client message type, 33.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    if (client->format != 32 || client->type != m_protocolsAtom || client->data.data32[0] != m_deleteWindowAtom ||
        client->window != static_cast<xcb_window_t>(m_window->winId()))
        return false;
    // Unblocked, the window hears the request itself.
    if (!QApplication::activeModalWidget())
        return false;
    // The window is the timer's context, so the call is dropped if the window is destroyed first.
    // Returning false still leaves the event to Qt.
    QTimer::singleShot(0, m_window, [callback = m_onCloseRequested] { callback(); });
    return false;
}

} // namespace tarvio::ui
