#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <set>

namespace tarvio {

namespace platform {
class CancellationToken;
}

// The cancels asked of the aria2 engine, in the order they were asked, until each has been
// carried out in aria2. An add of a magnet or torrent waits for every cancel asked before it:
// a cancel sweeps aria2 for every download of its info hash, and that sweep must never meet a
// download added after the cancel (nor may aria2 refuse the add as a duplicate of a download
// that is still being cancelled).
//
// A cancel is asked on the caller's thread, at once, and carried out later on a work item of
// the engine; each ticket is carried out once, by the work that its cancel started. Thread-safe.
class Aria2cCancelOrder {
public:
    using Ticket = quint64;

    // Registers a cancel; its ticket stays open until carriedOut(). Tickets grow from 1.
    [[nodiscard]] Ticket ask();
    // The last ticket handed out (0 before the first): what an add asked for now waits for.
    [[nodiscard]] Ticket lastAsked() const;
    // The cancel of `ticket` is done in aria2; a ticket of 0 or one already carried out is
    // ignored.
    void carriedOut(Ticket ticket);
    // Waits until every ticket up to `mark` has been carried out. False, at once or as soon as it
    // happens, when one of `stops` is cancelled first.
    [[nodiscard]] bool waitFor(Ticket mark, std::initializer_list<const platform::CancellationToken *> stops) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    Ticket m_last = 0;
    std::set<Ticket> m_open;
};

} // namespace tarvio
