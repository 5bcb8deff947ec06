// Where the node agent keeps its own files (its log, the connection trace, staged resources).
#pragma once

#include <QString>

// The agent's state folder, private to the user who runs it: $XDG_STATE_HOME (when set and
// absolute, else ~/.local/state) + "/Fernhollows/NodeAgent". Absolute, without a trailing
// separator; created (owner-only) when missing. Callable before the application object
// exists; thread-safe.
QString AgentStateFolder();

// Where the agent stages the resources it fetches for its worker: AgentStateFolder() +
// "/staging" (its files have no names; see StagedResource).
QString AgentStagingFolder();
