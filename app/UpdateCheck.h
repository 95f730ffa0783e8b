#pragma once
// The check for a newer version of the program: one form POST of
// "/version2.asp" to the update host (the "Options" value "updatehost"),
// whose answer names the version on offer and its release notes.
//
// Threading: CheckForUpdate blocks on the network; callers run it on a
// worker thread. The rest is pure.

#include <QByteArrayView>
#include <QString>

#include <cstdint>

enum class UpdateOutcome {
    NoSession, // no HTTP session could be opened: nothing to show
    NoSource, // no update host is set: nothing was asked
    Trouble, // the request failed or the answer names no version (58620)
    Silent, // the answer offers no version (0 or less): nothing to show
    UpToDate, // nothing newer than this program (58667)
    Newer, // a newer version: ask whether to download it (58568)
};

struct UpdateOffer {
    UpdateOutcome outcome = UpdateOutcome::Trouble;
    // The version on offer: major * 10000 + minor * 100 + build.
    int version = 0;
    // The release notes, plain text.
    QString notes;
};

// The bytes of the answer that are read at most (a zero follows them).
inline constexpr int kUpdateAnswerBytes = 1024;

// What `answer` offers against `ownVersion`.
UpdateOffer ParseUpdateAnswer(QByteArrayView answer, int ownVersion);

// The question for a newer version (text 58568 filled in).
QString UpdateQuestion(const UpdateOffer& offer);

// The form the check posts: only this program's version.
QString UpdateCheckForm(int ownVersion);

// The update host (the "Options" value "updatehost"); empty when none is set.
QString UpdateHost();

// Asks the update host on `port` (0: the protocol's default) and parses its
// answer against `ownVersion`.
UpdateOffer CheckForUpdate(int ownVersion, uint16_t port = 0);
