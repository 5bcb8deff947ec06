// WorkerToken: how a render worker proves to its node agent that the agent started it.
//
// For every worker it starts, the agent makes a fresh random token and puts it in the
// worker's environment as JOBHUB_WORKER_TOKEN. The worker sends it back inside the text of
// its CLIENT_CONNECT: the peer name, a '|' and the token ("NodeRenderer|3f9a..."). The agent
// splits the text at the LAST '|': what stands before it stays the peer name used in logs,
// what follows must equal the token of the worker being started. A CLIENT_CONNECT without a
// token, or with any other token, is refused and its connection closed, so no other local
// process can pose as the worker. A peer name may itself contain '|'; only the last one
// separates the token.
//
// Header-only (Qt Core only) so that the worker can use it without linking the agent.
#pragma once

#include <QByteArray>
#include <QString>
#include <QRandomGenerator>

namespace fhnr {

// The environment variable that carries the token from the agent to its worker.
constexpr const char kWorkerTokenVariable[] = "JOBHUB_WORKER_TOKEN";

// The peer-name text a worker puts in its CLIENT_CONNECT. Without a token (the variable is
// unset) the bare name is sent, which an agent refuses.
inline QString WorkerConnectName(const QString& peerName, const QString& token) {
    if (token.isEmpty()) return peerName;
    return peerName + QLatin1Char('|') + token;
}

// The token in this process's environment, or an empty text.
inline QString WorkerTokenFromEnvironment() {
    return QString::fromUtf8(qgetenv(kWorkerTokenVariable));
}

// Splits a CLIENT_CONNECT text into the peer name and the token (empty when there is none).
inline void SplitWorkerConnectName(const QString& text, QString* peerName, QString* token) {
    const qsizetype bar = text.lastIndexOf(QLatin1Char('|'));
    if (bar < 0) {
        *peerName = text;
        token->clear();
        return;
    }
    *peerName = text.left(bar);
    *token = text.mid(bar + 1);
}

// A new random token: 32 bytes from the system's secure random source, as 64 hex digits.
inline QString NewWorkerToken() {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// Compares two tokens in time that depends only on their lengths, so the comparison does
// not reveal how many leading characters of a guess were right.
inline bool WorkerTokensMatch(const QString& expected, const QString& offered) {
    if (expected.isEmpty() || expected.size() != offered.size()) return false;
    char16_t diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i) diff |= expected[i].unicode() ^ offered[i].unicode();
    return diff == 0;
}

}  // namespace fhnr
