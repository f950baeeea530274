#pragma once

#include <functional>
#include <memory>

namespace vaultry {

// Tells code that called out (an event handler, a handler's caller, a posted call) whether the
// object it works for is still there, and still in the round it was in when the call was made.
// Handlers may delete the object that called them, or start its next connection or request;
// code after such a call-out takes a token first and looks at it before touching the object.
//
// A round is what the owner says it is: a socket's connection, an HTTP request. An owner that
// never begins a new round uses the token for existence alone.
class LifeGuard {
public:
    class Token {
    public:
        Token() = default;
        // The guarded object still exists.
        bool alive() const { return !m_round.expired(); }
        // It exists and no new round began since the token was taken.
        bool current() const;

    private:
        friend class LifeGuard;
        std::weak_ptr<const unsigned long> m_round;
        unsigned long m_taken = 0;
    };

    LifeGuard();
    ~LifeGuard() = default;
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;

    Token token() const;
    // Tokens taken before no longer read current.
    void nextRound();
    // Every token reads gone from now on: for an owner whose destructor still has work that
    // could reach a handler.
    void retire();

    // Runs `call` from the event loop of the calling thread, after delayMs, only if the round it
    // was posted in is still current then. Never runs it before returning.
    void post(std::function<void()> call, int delayMs = 0) const;

private:
    std::shared_ptr<unsigned long> m_round;
};

} // namespace vaultry
