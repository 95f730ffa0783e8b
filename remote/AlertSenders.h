#pragma once
// The bodies of a camera's e-mail and SMS sender threads. The alert thread
// starts at most one of each per camera and reaps it once it has ended; a
// sender reads its settings and server profile when it starts, composes one
// message, sends it, and counts it in the camera's status slot on success.
// Every temporary file a sender makes is gone when it returns.

#include "platform/clock/Clock.h"
#include "platform/net/SmtpClient.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct CameraStatus;

// Sends one prepared message; the mail layer's SendMail in the program.
using MailSendFunction
    = std::function<zk::SmtpResult(const zk::SmtpServer&, const zk::MailMessage&)>;

// The last failure each kind of sender logged for a camera (server, step,
// code and the server's answer): a failure is logged when it differs from
// the last one, and a sent message forgets it. Shared by every copy of the
// camera's AlertSenderCamera.
struct SenderFailureLines {
    std::mutex mutex;
    QString email;
    QString sms;
};

// What a sender needs of its camera. The camera start fills the functions
// with ones that hold the camera's engine; empty functions read as "nothing"
// (no image, no clip, no watchdog trigger).
struct AlertSenderCamera {
    QString root; // the company root of the application's settings
    QString name; // the camera name (its key under "Cameras")
    QString shortName;
    CameraStatus* slot = nullptr;
    std::function<bool()> watchdogTrigger;
    // Whether the camera keeps a trigger image; the image copied out with
    // its fresh mark cleared in one step (null when it is not fresh).
    std::function<bool()> holdsTriggerImage;
    std::function<QImage()> takeFreshTriggerImage;
    // The newest frame, upright (null before the first).
    std::function<QImage()> newestFrame;
    // The alert clip's path (empty: the camera records none), and its
    // writer's state: still writing, and whether it failed at close.
    std::function<QString()> clipPath;
    std::function<bool()> clipWriterOpen;
    std::function<bool()> clipWriterFailed;
    // A log line with the camera's short name as its source; LogMessage
    // when empty.
    std::function<void(const QString& text, int level)> log;
    // Makes the mail layer for one message; an empty function when it
    // cannot be made. Default: SendMail with `limits`.
    std::function<MailSendFunction()> makeMailer;
    zk::SmtpLimits limits;
    // Set once the camera's alerts stop: a send still talking to its server
    // ends then instead of holding the stop (the default mail layer only).
    std::shared_ptr<const std::atomic<bool>> stop;
    // Clock of the clip wait, and its bound.
    zk::Clock* clock = &zk::SystemClock();
    uint32_t clipWaitMs = 20000;
    std::shared_ptr<SenderFailureLines> failures = std::make_shared<SenderFailureLines>();
};

// One server profile, "server\email\<name>".
struct MailProfile {
    zk::SmtpServer server;
    QString from;
};

// Reads the profile `name`; false when the name is empty or the key does not
// exist. The password is stored Base64-encoded; user and password are empty
// when "authenticate" is off.
bool ReadMailProfile(const QString& root, const QString& name, MailProfile& profile);

// Sends one alert e-mail with the camera's images or clip; returns 0.
uint32_t EmailAlertThread(const AlertSenderCamera& camera);
// Sends one SMS through the camera's e-mail gateway; returns 0.
uint32_t SmsAlertThread(const AlertSenderCamera& camera);
