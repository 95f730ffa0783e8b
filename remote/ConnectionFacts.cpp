/*
 * Copies a remote connection's state into one plain record, turning its spans from days into
 * seconds and looking up the user by the peer's address.
 */
#include "remote/ConnectionFacts.h"

#include "app/KeyedTextTable.h"
#include "remote/RemoteConnection.h"

#include <cmath>

namespace {

constexpr double kSecondsPerDay = 86400.0;

// Rounds to the nearest second instead of cutting: 0.00002 days are 1.728 s and give 2.
int32_t Seconds(double days)
{
    return int32_t(std::lround(days * kSecondsPerDay));
}

} // namespace

ConnectionFacts ConnectionFactsOf(const CRemoteConnection& connection, KeyedTextTable& users)
{
    ConnectionFacts facts;
    facts.active = connection.IsActive();
    facts.address = connection.Address();
    users.GetKeyedText(connection.Address(), facts.user);
    facts.object = connection.Object();
    connection.GetRate(&facts.kbps, &facts.framesPerSecond);
    facts.connectTime = connection.ConnectTime();
    facts.secondsConnected = Seconds(connection.LastTime() - facts.connectTime);
    facts.previousSeconds = Seconds(connection.PreviousSpan());
    facts.units = connection.UnitsSent();
    facts.visits = connection.Visits();
    return facts;
}
