// ListAnswer: many logged-in clients each send one long CLIENT_CMD_DESTROYTASKS of ids that
// match nothing to the real JobHubServer at the same moment, then ConnectionFlush, and what
// answering them costs the server. Shared by ListLogBench (its "answer" case) and
// CrowdInputBench (its "lists64" case), so both give the same figures.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <vector>

namespace farmtest {
class TestPeer;
}

// One CLIENT_CMD_DESTROYTASKS of count fresh ids, as bytes on the wire.
QByteArray UnknownIdList(int count);

// count clients connected to 127.0.0.1:port and logged in (fewer when some could not).
std::vector<std::unique_ptr<farmtest::TestPeer>> LoggedInClients(std::uint16_t port, int count);

// A server of its own; lists clients each send one list of ids unknown ids at once, then
// ConnectionFlush. Prints, each with its goal: the time until every flush is answered (from
// the first byte sent), the log's growth against the bytes received, the server's CPU and peak
// resident memory, and a fresh client's connect (connect, CLIENT_CONNECT, its acceptance) every
// 20 ms meanwhile, each timed from when it was due.
void ListAnswerCase(int lists, int ids);
