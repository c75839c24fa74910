#pragma once

#include <QString>

// When the link tries again after a drop: 1 s after the first failure, then
// twice as long after each further one, never more than 30 s, each wait
// stretched by up to a tenth so that the attempts do not fall in step with
// anything periodic on the network. A connection that comes up starts the
// count again.
class ReconnectBackoff
{
public:
    static constexpr int DefaultBaseMs = 1000;
    static constexpr int CapFactor = 30;
    // The most a wait is stretched, as a fraction of it.
    static constexpr double Jitter = 0.1;

    // The longest wait is CapFactor times the first.
    explicit ReconnectBackoff(int baseMs = DefaultBaseMs);

    // The wait before the next attempt, in ms, given a random number in
    // [0, 1); counts one more failure.
    int nextDelay(double random);
    // The link is up again.
    void reset() { m_failures = 0; }

    int failures() const { return m_failures; }
    int baseMs() const { return m_baseMs; }
    int capMs() const { return m_baseMs * CapFactor; }

private:
    int m_baseMs;
    int m_failures = 0;
};

// How long the link was down, for the operator: "moins d'une seconde",
// "12 s", "3 min 05 s", "2 h 07 min".
QString downtimeText(qint64 ms);
