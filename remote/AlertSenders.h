#pragma once
// The bodies of a camera's e-mail and SMS sender threads. The alert thread
// starts at most one of each per camera and reaps it once it has ended; a
// sender counts its own message in the camera's status slot.

#include <QString>

#include <cstdint>

struct CameraStatus;

// What a sender needs of its camera: its settings key and names, and its
// status slot (none in tests).
struct AlertSenderCamera {
    QString root; // the company root of the application's settings
    QString name; // the camera name (its key under "Cameras")
    QString shortName;
    CameraStatus* slot = nullptr;
};

// Sends one alert e-mail with the camera's images; returns the thread's exit
// code. Sending is not built yet: returns at once.
uint32_t EmailAlertThread(const AlertSenderCamera& camera);
// Sends one SMS through the camera's e-mail gateway; returns at once for now.
uint32_t SmsAlertThread(const AlertSenderCamera& camera);
