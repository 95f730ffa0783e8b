/*
 * Turns the state of the settings store into text for the user or the log, changing nothing
 * itself. One function maps each condition to a fault message or none; the other looks into the
 * clip folders, and only when the store was just created.
 */
#include "app/StoreCheck.h"

#include <QDir>
#include <QDirIterator>

namespace {

bool HoldsAFile(const QString& folder)
{
    // Hidden files and files in subfolders count, empty folders do not. The search goes no further
    // than the first hit, which matters in a large clip folder; a missing folder gives false.
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return files.hasNext();
}

} // namespace

std::optional<QString> StoreStartFault(const zk::RegStoreState& state)
{
    const QString path = QDir::toNativeSeparators(state.path);
    switch (state.condition) {
    case zk::RegStoreCondition::Sound:
    case zk::RegStoreCondition::Created:
        return std::nullopt;
    case zk::RegStoreCondition::ReadOnly:
        return QStringLiteral("The settings store %1 is read-only: the program must be able to "
                              "change it and the folder it is in.")
            .arg(path);
    case zk::RegStoreCondition::Damaged:
        // Both texts go into one arg() call, so a "%2" inside the path is not taken for a
        // placeholder.
        return QStringLiteral("The settings store %1 is damaged (%2). The program does not start "
                              "on it and leaves it as it is: put back a copy, or move it aside to "
                              "start with new settings.")
            .arg(path, state.reason.isEmpty() ? QStringLiteral("unknown damage") : state.reason);
    case zk::RegStoreCondition::Unreadable:
        // The brackets come with the reason: "denied" ends the sentence with "created (denied).",
        // an empty one with "created.".
        return QStringLiteral("The settings store %1 cannot be read or created%2.")
            .arg(path,
                state.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(state.reason));
    }
    // Reached only by a value outside the cases above, which counts as no fault.
    return std::nullopt;
}

std::optional<QString> NewStoreNote(const zk::RegStoreState& state, const QStringList& clipFolders)
{
    if (state.condition != zk::RegStoreCondition::Created)
        return std::nullopt;
    for (const QString& folder : clipFolders) {
        if (HoldsAFile(folder)) {
            return QStringLiteral("A new, empty settings store %1 was made, though %2 holds clips: "
                                  "the earlier settings are gone (no cameras, default options)")
                .arg(QDir::toNativeSeparators(state.path), QDir::toNativeSeparators(folder));
        }
    }
    return std::nullopt;
}
