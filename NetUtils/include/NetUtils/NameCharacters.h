// Characters a name from the network may not bring into a file name, and how a log line shows
// them.
//
// Control characters (C0 with NUL, DEL, C1) can cut a name short where it meets the file
// system or break a line where it is shown; the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) make a name display as another ("gnp.exe" written
// right to left reads "exe.png"). Names that hold either are refused where they would become
// file names. Stateless and thread-safe.
#pragma once

#include <QChar>
#include <QString>

// True for a control or bidirectional control character.
bool IsUnsafeNameCharacter(QChar c);

// How the first such character of text is named in a message: "U+202E (a bidirectional
// control character)"; empty when text has none.
QString UnsafeCharacterIn(const QString& text);

// text with each such character written as "<U+XXXX>", so a log line shows what was there
// instead of acting on it.
QString WithUnsafeCharactersShown(const QString& text);
