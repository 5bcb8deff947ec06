// Agent type matching: which agents may run a task.
//
// A type text is a type name, optionally followed by ":" and a version text (up to three
// numbers separated by ".", optionally followed by "-" and a build part). The requested type
// is the part of a job's options text before the first "|". Pure functions, thread-safe.
#pragma once

#include <QString>

// True when an agent of type agentType may run a task that asks for requestedType:
// - either text empty: no;
// - the request names a version and the agent does not: no;
// - the type names (before the first ":") must be equal, letter case included;
// - no version asked for: yes;
// - "NodeAgent": both version texts need the same number of "-"; the agent's major and minor
//   number must be at least the requested ones (major * 65536 + minor compared);
// - any other type name: yes, whatever the versions.
bool AgentTypeMatches(QString agentType, QString requestedType);

// Splits text at "." into at most three parts and converts each like the C library's wcstol
// (leading blanks and sign, then leading digits; no digits gives 0). Missing parts stay 0.
// Always returns true.
bool ParseVersion(const QString& text, int version[3]);

// The requested agent type of an options text: the text before the first "|".
QString RequestedAgentType(const QString& options);
