#pragma once
// The program's telephone lines: one SIP account per key under
// "server\sip\<line name>" ("proxy", "domain", "user", "password" in Base64
// as the mail passwords), in the keys' name order, read at start-up.

#include "platform/telephony/Telephony.h"

#include <QString>

#include <memory>
#include <vector>

std::vector<zk::SipAccount> ReadSipAccounts(const QString& root);

// The zkconfig commands that set a line up, and that it counts from the
// next start; a few lines.
QString SipLineSetupText();

// Opens the program's lines from the settings under `root`; every request's
// reply goes to `reply`. The number of lines.
uint32_t StartProgramTelephony(const QString& root, zk::Telephony::ReplyCallback reply);
// The program's lines; none before the start or after the stop. Holders keep
// the object (and its calls) alive past the stop.
std::shared_ptr<zk::Telephony> ProgramTelephony();
// The start of the program's stop: the lines place no new call and every
// call still up is cancelled or hung up.
void StopProgramCalls();
// The lines' end at the program's exit: StopProgramCalls, then a wait of at
// most kTelephonyStopWaitMs for the calls' hang-ups to go out.
inline constexpr uint32_t kTelephonyStopWaitMs = 2000;
void StopProgramTelephony();
