#pragma once

#include <memory>

namespace tarvio {

// Lets work that comes back later (from a worker, a timer or an engine's thread, through the
// main thread's event loop) find out whether the object that sent it still exists. The owner
// keeps one as a member, made with `this`, and calls reset() first thing in its destructor, so
// that nothing that arrives while its members are torn down reaches it. The work takes a
// weak() handle along and asks it on the main thread, where the owner lives and dies.
//
// Main thread only: a handle asked elsewhere could see the owner alive and use it while the
// main thread destroys it.
template <typename T>
class AliveGuard {
public:
    // Refers to the owner while it lives; copied freely into callbacks.
    class Weak {
    public:
        Weak() = default;
        // The owner, or null once it is gone (or for a default-made handle).
        [[nodiscard]] T *get() const {
            const std::shared_ptr<T *> owner = m_owner.lock();
            return owner ? *owner : nullptr;
        }
        [[nodiscard]] bool expired() const { return m_owner.expired(); }

    private:
        friend class AliveGuard;
        explicit Weak(std::weak_ptr<T *> owner) : m_owner(std::move(owner)) {}
        std::weak_ptr<T *> m_owner;
    };

    explicit AliveGuard(T *owner) : m_owner(std::make_shared<T *>(owner)) {}
    AliveGuard(const AliveGuard &) = delete;
    AliveGuard &operator=(const AliveGuard &) = delete;

    [[nodiscard]] Weak weak() const { return Weak(m_owner); }
    // Every handle reports the owner gone from now on.
    void reset() { m_owner.reset(); }

private:
    std::shared_ptr<T *> m_owner;
};

} // namespace tarvio
