#include "base/life_guard.h"

#include <QTimer>

namespace vaultry {

bool LifeGuard::Token::current() const {
    const auto round = m_round.lock();
    return round && *round == m_taken;
}

LifeGuard::LifeGuard() : m_round(std::make_shared<unsigned long>(0)) {}

LifeGuard::Token LifeGuard::token() const {
    Token token;
    if (m_round) {
        token.m_round = m_round;
        token.m_taken = *m_round;
    }
    return token;
}

void LifeGuard::nextRound() {
    if (m_round) {
        ++*m_round;
    }
}

void LifeGuard::retire() {
    m_round.reset();
}

void LifeGuard::post(std::function<void()> call, int delayMs) const {
    // No context object: the token alone decides, and the call runs on the poster's thread,
    // which is the one every guarded object lives on.
    QTimer::singleShot(delayMs < 0 ? 0 : delayMs, [token = token(), call = std::move(call)] {
        if (token.current()) {
            call();
        }
    });
}

} // namespace vaultry
