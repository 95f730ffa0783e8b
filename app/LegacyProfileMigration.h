#pragma once
// Moves server settings that older releases kept per camera (or for the clip
// archive) into the shared server profiles under "server\email" and
// "server\ftp", and points the cameras at the profiles by name. Runs after
// every camera-list load; once a camera's legacy values are gone nothing is
// left to move, so later runs change nothing.
//
// A profile with the same server, login and (for e-mail) sender, compared
// ignoring case, is reused as it is; otherwise the first unused number of
// "Email %d" ("FTP %d") is taken, so profiles made by the user are never
// overwritten. Everything of one camera (the profile, the camera's new
// reference, the deletion of its legacy values) is one store transaction: a
// failed write leaves that camera's legacy values for the next load.
//
// Threading: any thread; keeps no state.

#include <QString>
#include <QStringList>

// E-mail and SMS server settings of the cameras' "Alerts" keys, in the order
// of `cameraNames`.
void MigrateLegacyEmailProfiles(const QString& root, const QStringList& cameraNames);
// FTP settings of the cameras' "WebCam" keys.
void MigrateLegacyFtpProfiles(const QString& root, const QStringList& cameraNames);
// FTP settings of the clip archive ("Clips") into the profile "Archive".
void MigrateLegacyArchiveFtpProfile(const QString& root);

// The three above, in that order.
void MigrateLegacyProfiles(const QString& root, const QStringList& cameraNames);
